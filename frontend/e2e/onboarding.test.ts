// The first run: a server with an empty data folder and no key anywhere; the onboarding page takes
// the keys, tests them on the vendor fakes and saves them.
import { start_server, type RunningServer } from "./servers";
import { expect, test } from "./fixtures";

let server: RunningServer;

test.beforeAll(async () => {
  server = await start_server(JSON.parse(process.env.QV_VENDOR_ENV!) as Record<string, string>, false);
});
test.afterAll(async () => {
  await server?.stop();
});

test("onboarding from an empty data folder: keys entered, tested and saved", async ({ page }) => {
  const keys = async () => (await (await fetch(`${server.base}/settings/keys`)).json()) as Record<string, boolean>;
  expect(Object.values(await keys()).some(Boolean)).toBe(false);

  await page.goto(`${server.base}/sessions`);
  await page.getByRole("link", { name: "Finish the set-up" }).click();
  await expect(page.getByRole("heading", { name: "Welcome" })).toBeVisible();
  await expect(page.getByText(/Keys still needed: .*anthropic/)).toBeVisible();

  for (const slot of ["anthropic", "openai", "google", "voyage"]) {
    const row = page.locator(".key-row").filter({ has: page.getByRole("button", { name: `Test ${slot} key` }) });
    await row.getByLabel(new RegExp(`^${slot}`)).fill(`test-key-${slot}`);
    await row.getByRole("button", { name: `Test ${slot} key` }).click();
    await expect(row.getByRole("status")).toHaveText("Key works");
    await row.getByRole("button", { name: `Save ${slot} key` }).click();
    // Saved keys leave the list of missing ones.
    await expect(page.getByRole("button", { name: `Test ${slot} key` })).toHaveCount(0);
  }
  const stored = await keys();
  expect([stored.anthropic, stored.openai, stored.google, stored.voyage, stored.tavily]).toEqual([true, true, true, true, false]);
  await page.reload();
  await expect(page.getByText("Keys still needed: tavily")).toBeVisible();
});
