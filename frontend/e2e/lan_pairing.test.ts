// A second device on the network: a Chromium in a network namespace of its own, which reaches a
// server bound to every interface over a veth pair, so the server sees a real non-loopback peer.
// Making the namespace needs root; without it the test is skipped and says why.
import { chromium, type Page } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "./fixtures";
import { start_server, type RunningServer } from "./servers";

const SUFFIX = String(process.pid % 100000);
const NAMESPACE = `qvlan${SUFFIX}`;
const HOST_SIDE = `qvh${SUFFIX}`;
const DEVICE_SIDE = `qvd${SUFFIX}`;
const HOST_ADDRESS = "10.231.77.1";
const DEVICE_ADDRESS = "10.231.77.2";

function ip(...args: string[]): void {
  execFileSync("ip", args, { stdio: "ignore" });
}

function in_namespace(...args: string[]): void {
  ip("netns", "exec", NAMESPACE, "ip", ...args);
}

// Why the namespace cannot be made here, or nothing when it can.
function namespace_unavailable(): string | null {
  if (process.getuid?.() !== 0) return "needs root to make a network namespace";
  try {
    ip("netns", "add", `${NAMESPACE}probe`);
    ip("netns", "del", `${NAMESPACE}probe`);
    return null;
  } catch {
    return "`ip netns add` is refused here (no CAP_SYS_ADMIN or no iproute2)";
  }
}

function make_network(): void {
  ip("netns", "add", NAMESPACE);
  ip("link", "add", HOST_SIDE, "type", "veth", "peer", "name", DEVICE_SIDE);
  ip("link", "set", DEVICE_SIDE, "netns", NAMESPACE);
  ip("addr", "add", `${HOST_ADDRESS}/30`, "dev", HOST_SIDE);
  ip("link", "set", HOST_SIDE, "up");
  in_namespace("addr", "add", `${DEVICE_ADDRESS}/30`, "dev", DEVICE_SIDE);
  in_namespace("link", "set", DEVICE_SIDE, "up");
  in_namespace("link", "set", "lo", "up");
}

function remove_network(): void {
  for (const args of [["link", "del", HOST_SIDE], ["netns", "del", NAMESPACE]]) {
    try {
      ip(...args);
    } catch {
      // already gone
    }
  }
}

// Every API answer the page got, as "<status> <path>".
function record_answers(page: Page): string[] {
  const seen: string[] = [];
  page.on("response", (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith("/api/") || path === "/sessions") seen.push(`${r.status()} ${path}`);
  });
  return seen;
}

test("a device on the network pairs with the host's link and runs a debate", async ({ browser }) => {
  const unavailable = namespace_unavailable();
  test.skip(unavailable !== null, `LAN pairing test skipped: ${unavailable}`);
  test.setTimeout(240_000);

  const home = mkdtempSync(join(tmpdir(), "qv-lan-"));
  let server: RunningServer | undefined;
  let device_browser: Awaited<ReturnType<typeof chromium.launch>> | undefined;
  try {
    make_network();
    // A server of its own, bound to every interface and telling devices the veth address.
    server = await start_server(JSON.parse(process.env.QV_VENDOR_ENV ?? "{}") as Record<string, string>, true, {
      QUORVANE_HOST: "0.0.0.0",
      QUORVANE_LAN_ADDRESS: HOST_ADDRESS,
    });
    const port = new URL(server.base).port;
    const lan_origin = `http://${HOST_ADDRESS}:${port}`;

    // The host's own browser shows the pairing link, aimed at the veth address and this server's port.
    const host_page = await (await browser.newContext()).newPage();
    await host_page.goto(`http://127.0.0.1:${port}/settings`);
    const link = (await host_page.getByRole("region", { name: "Pair a phone" }).locator("code").innerText()).trim();
    expect(link).toMatch(new RegExp(`^${lan_origin.replace(/\./g, "\\.")}/\\?pair=.+`));

    // A Chromium inside the namespace: its requests reach the server from the device address.
    const wrapper = join(home, "chromium-in-namespace");
    const chromium_bin = execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"], { encoding: "utf8" }).trim();
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${NAMESPACE} ${chromium_bin} "$@"\n`);
    chmodSync(wrapper, 0o755);
    device_browser = await chromium.launch({
      executablePath: wrapper,
      args: ["--disable-background-networking", "--disable-component-update"],
    });
    const device = await (await device_browser.newContext()).newPage();
    const answers = record_answers(device);

    // Without the token: the page loads (its files hold no data), asks for pairing, and the data routes refuse.
    await device.goto(`${lan_origin}/sessions`);
    await expect(device.getByRole("heading", { name: "Pair this device" })).toBeVisible();
    expect(answers.some((a) => a.startsWith("401 "))).toBe(true);
    expect(answers.some((a) => a.startsWith("200 /api/sessions"))).toBe(false);

    // With the host's link: the token is kept, leaves the address at once, and the device works.
    await device.goto(link);
    await expect(device).not.toHaveURL(/pair=/);
    await expect(device.getByRole("heading", { name: "Pair this device" })).toHaveCount(0);
    await device.goto(`${lan_origin}/sessions/new`);
    await device.getByLabel("Topic").fill("Should the club buy a second boat?");
    await device.getByLabel("Goal").fill("A recommendation to the members");
    await device.getByRole("button", { name: "Create session" }).click();
    await expect(device).toHaveURL(/\/sessions\/[0-9A-Z]{26}$/);
    await device.getByRole("button", { name: "Start debate" }).click();
    await expect(device.getByTestId("status")).toHaveText("Concluded", { timeout: 150_000 });
    expect(device.url()).not.toContain("pair=");
  } finally {
    await device_browser?.close();
    await server?.stop();
    remove_network();
    rmSync(home, { recursive: true, force: true });
  }
});
