// Browser tests against the real server and the scripted vendor fakes, in Debian's Chromium (never
// a downloaded browser). e2e/servers.ts starts both programs once for the whole run.
import { defineConfig } from "@playwright/test";
import { execFileSync } from "node:child_process";

function chromium_path(): string {
  if (process.env.QV_CHROMIUM) return process.env.QV_CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error("Chromium was not found on PATH: install Debian's chromium package (scripts/install-deps.sh)");
}

export default defineConfig({
  testDir: "e2e",
  fullyParallel: false,
  workers: 1,
  retries: 0,
  timeout: 120_000,
  expect: { timeout: 30_000 },
  reporter: [["list"]],
  globalSetup: "./e2e/servers.ts",
  use: {
    baseURL: process.env.QV_BASE_URL,
    launchOptions: {
      executablePath: chromium_path(),
      args: ["--disable-background-networking", "--disable-component-update"],
    },
    trace: "off",
  },
});
