// The page's benchmarks (`make bench` runs them through build/bench/bench_frontend): the same servers
// as the browser tests, with vendor fakes that answer after 50 ms and never agree.
import base from "./playwright.config";
import { defineConfig } from "@playwright/test";

process.env.QV_VENDOR_ARGS ??= JSON.stringify(["--delay-ms", "50", "--disagree-rounds", "1000"]);

export default defineConfig({
  ...base,
  testDir: "bench",
  testMatch: "*.bench.ts",
  timeout: 600_000,
});
