// axe-core, from the package, on every page: no serious or critical violation.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "@playwright/test";
import { create_session, expect, rest, status, test } from "./fixtures";

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

async function serious_violations(page: Page): Promise<string[]> {
  await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (ctx: Document) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[] }[] }[] }> } }).axe;
    return axe.run(document);
  });
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

test("no serious or critical accessibility violation on any page", async ({ page }) => {
  const id = await create_session("Should the town plant more trees?");
  await rest(`/sessions/${id}/run`, { method: "POST", body: {} });
  const pages: [string, () => Promise<void>][] = [
    ["/sessions", () => expect(page.getByRole("heading", { name: "Sessions" })).toBeVisible()],
    ["/sessions/new", () => expect(page.getByRole("heading", { name: "New session" })).toBeVisible()],
    ["/settings", () => expect(page.getByRole("heading", { name: "Debug log" })).toBeVisible()],
    ["/onboarding", () => expect(page.getByRole("heading", { name: "Welcome" })).toBeVisible()],
    ["/m", () => expect(page.getByRole("heading", { name: "Sessions" })).toBeVisible()],
    [`/sessions/${id}`, () => expect(status(page)).toHaveText("Concluded", { timeout: 90_000 })],
    [`/sessions/${id}?view=result`, () => expect(page.getByRole("form", { name: "Reframe" })).toBeVisible()],
    [`/sessions/${id}?view=documents`, () => expect(page.getByText("No documents yet.")).toBeVisible()],
    [
      `/sessions/${id}?view=reports`,
      async () => {
        await page.getByRole("button", { name: "Show personalities" }).click();
        await expect(page.getByRole("region", { name: "Personalities" }).getByRole("table").first()).toBeVisible();
      },
    ],
    [`/sessions/${id}?view=privacy`, () => expect(page.getByRole("heading", { name: "Privacy" })).toBeVisible()],
    ["/docs", () => expect(page.locator("details.api-op").first()).toBeVisible()],
  ];
  for (const [path, ready] of pages) {
    await page.goto(path);
    await ready();
    expect(await serious_violations(page), path).toEqual([]);
  }
});
