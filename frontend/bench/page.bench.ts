// Figures for the page: bytes of the first load, time to draw a concluded 100-message debate, and
// the longest main-thread task while a 4-seat, 8-round debate arrives live. Each prints its figure
// and its bound; a figure over its bound fails.
import { expect, rest, status, test } from "../e2e/fixtures";

const FIRST_LOAD_BOUND = 150 * 1024;
const DRAW_BOUND_MS = 1000;
const LONG_TASK_BOUND_MS = 100;

async function run_to_end(id: string): Promise<void> {
  await rest(`/sessions/${id}/run`, { method: "POST", body: {} });
  for (;;) {
    const s = await rest<{ running: boolean; session_status: string }>(`/sessions/${id}/run/status`);
    if (!s.running && s.session_status !== "briefed") return;
    await new Promise((r) => setTimeout(r, 250));
  }
}

test("first load of /sessions", async ({ page }) => {
  // Each body is read as its response arrives; every read is awaited before the sum is taken, so a
  // body still being read at network idle is counted too.
  const sizes: Promise<number>[] = [];
  page.on("response", (r) => {
    const type = r.headers()["content-type"] ?? "";
    if (/text\/html|javascript|text\/css/.test(type)) sizes.push(r.body().then((b) => b.length));
  });
  await page.goto("/sessions", { waitUntil: "networkidle" });
  const bytes = (await Promise.all(sizes)).reduce((a, b) => a + b, 0);
  console.log(`first load of /sessions: ${(bytes / 1024).toFixed(1)} kB of HTML, JS and CSS (bound ${FIRST_LOAD_BOUND / 1024} kB)`);
  expect(bytes).toBeLessThanOrEqual(FIRST_LOAD_BOUND);
});

test("a concluded 100-message debate drawn after navigation", async ({ page }) => {
  const { id } = await rest<{ id: string }>("/sessions", { method: "POST", body: { title: "Hundred", topic: "A long debate", goal: "Many turns" } });
  await run_to_end(id);
  // The moment the page shows its 100th message, taken inside the page.
  await page.addInitScript(() => {
    const w = window as unknown as { __drawn_at?: number };
    new MutationObserver(() => {
      if (w.__drawn_at === undefined && document.querySelectorAll("article.message").length >= 100) w.__drawn_at = performance.now();
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(`/sessions/${id}`);
  await expect(page.locator("article.message")).toHaveCount(100, { timeout: 30_000 });
  const drawn = await page.evaluate(() => (window as unknown as { __drawn_at: number }).__drawn_at);
  console.log(`100-message debate drawn ${drawn.toFixed(0)} ms after navigation (bound ${DRAW_BOUND_MS} ms)`);
  expect(drawn).toBeLessThanOrEqual(DRAW_BOUND_MS);
});

test("longest main-thread task while a 4-seat, 8-round debate arrives", async ({ page }) => {
  const { id } = await rest<{ id: string }>("/sessions", { method: "POST", body: { title: "Live", topic: "A live debate", goal: "Eight rounds" } });
  await page.addInitScript(() => {
    const w = window as unknown as { __long_tasks: number[] };
    w.__long_tasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__long_tasks.push(e.duration);
    }).observe({ type: "longtask", buffered: true });
  });
  await page.goto(`/sessions/${id}`);
  await page.getByRole("button", { name: "Start debate" }).click();
  // The server's debates run to 24 rounds; this one is measured over its first 8 and then stopped.
  await expect(page.getByRole("region", { name: "Round 9" })).toBeAttached({ timeout: 300_000 });
  await page.getByRole("button", { name: "Stop" }).click();
  await expect(status(page)).toHaveText("Paused");
  const tasks = await page.evaluate(() => (window as unknown as { __long_tasks: number[] }).__long_tasks);
  const longest = Math.max(0, ...tasks);
  console.log(`live debate: ${await page.locator("article.message").count()} messages, ${tasks.length} tasks over 50 ms, longest ${longest.toFixed(0)} ms (bound ${LONG_TASK_BOUND_MS} ms)`);
  expect(longest).toBeLessThanOrEqual(LONG_TASK_BOUND_MS);
});
