// The page's benchmarks (`make bench` runs them through build/bench/bench_frontend): the same servers
// as the browser tests, with vendor fakes that answer after 50 ms and never agree.
import base from "./playwright.config";
import { defineConfig } from "@playwright/test";

process.env.QV_VENDOR_ARGS ??= JSON.stringify(["--delay-ms", "50", "--disagree-rounds", "1000"]);
// Debates that run to 24 rounds: 4 positions and 96 turns make the 100-message debate.
process.env.QV_MAX_ROUNDS ??= "24";
process.env.QV_SATURATION_WINDOW ??= "0";

export default defineConfig({
  ...base,
  testDir: "bench",
  testMatch: "*.bench.ts",
  timeout: 600_000,
});
