// Whole debates driven through the page in a real browser, against the server and the scripted
// vendor fakes: what a user does and sees, and that the page never talks to another origin.
import { ASK_MARKER, SLOW_MARKER, create_session, expect, rest, shown_message_ids, status, stored_message_ids, test } from "./fixtures";

test("a debate from the new-session form to the follow-up", async ({ page, origin }) => {
  const foreign: string[] = [];
  const ws_origin = origin.replace(/^http/, "ws");
  page.on("request", (r) => {
    if (!r.url().startsWith(origin)) foreign.push(r.url());
  });
  page.on("websocket", (ws) => {
    if (!ws.url().startsWith(ws_origin)) foreign.push(ws.url());
  });

  await page.goto("/sessions/new");
  await page.getByLabel("Topic").fill(`Should the city build the bridge? ${ASK_MARKER}`);
  await page.getByLabel("Goal").fill("A recommendation to the council");
  await page.getByLabel("Constraints").fill("Budget of 40 million");
  const seat_role = page.getByLabel("Role of seat 1");
  await seat_role.selectOption({ index: 1 });
  const chosen_role = await seat_role.inputValue();
  await page.getByRole("button", { name: "Create session" }).click();
  await expect(page).toHaveURL(/\/sessions\/[0-9A-Z]{26}$/);
  const created = await rest<{ role_preset_ids: string[]; constraints: string }>(`/sessions/${page.url().split("/").pop()}`);
  expect([created.role_preset_ids[0], created.constraints]).toEqual([chosen_role, "Budget of 40 million"]);
  await expect(status(page)).toHaveText("Briefed, not started");

  await page.getByRole("button", { name: "Start debate" }).click();
  // Phase 1 positions arrive, then two seats ask the same question and the run waits for the owner.
  await expect(page.getByRole("region", { name: "Phase 1 positions" }).locator("article.message")).toHaveCount(4);
  await expect(status(page)).toHaveText("Waiting for your answers");
  await expect(page.getByRole("status").filter({ hasText: "Waiting for your answers" })).toBeAttached();
  const question = page.getByLabel(/Which budget ceiling/);
  await question.fill("Stay under 40 million.");
  await page.getByRole("button", { name: "Answer and continue" }).click();

  await expect(page.getByRole("region", { name: "Round 1" })).toBeVisible();
  await page.getByLabel("Instruction to the panel").fill("Weigh the maintenance costs.");
  await page.getByRole("button", { name: "Send instruction" }).click();
  await expect(page.getByTestId("deliveries")).toContainText("Delivered to");
  await expect(page.getByTestId("deliveries")).toContainText("Weigh the maintenance costs.");
  await expect(page.getByTestId("deliveries")).toContainText("Stay under 40 million.");

  await expect(status(page)).toHaveText("Concluded", { timeout: 90_000 });
  // One plot point and one table row per scored round, round 0 (the disclosure) included.
  const rounds = await page.locator("section.round[data-round]:not([data-round=phase1])").count();
  expect(rounds).toBeGreaterThanOrEqual(2);
  await expect(page.locator(".score-plot circle.point")).toHaveCount(rounds + 1);
  await expect(page.locator(".score-table tbody tr")).toHaveCount(rounds + 1);
  // Short tails are shown with the messages.
  await expect(page.locator("article.message .tail").first()).not.toBeEmpty();
  const shown = await shown_message_ids(page);
  expect(new Set(shown).size).toBe(shown.length);

  await page.getByRole("link", { name: "Result" }).click();
  await expect(page.getByRole("heading", { name: "Synthesis" })).toBeVisible();
  await expect(page.getByText("Written by")).toBeVisible();
  await expect(page.getByRole("heading", { name: "Timing of the first phase" })).toBeVisible();
  await expect(page.getByText("Start now; the study will not change the answer.")).toBeVisible();
  await expect(page.getByText("How will maintenance be funded after year ten?")).toBeVisible();
  await expect(page.getByRole("link", { name: "https://example.org/synthesis" })).toHaveAttribute("rel", /noopener/);

  await page.getByLabel("Follow-up question").fill("Now summarise the risks.");
  await page.getByRole("button", { name: "Start follow-up" }).click();
  await expect(page).toHaveURL(/stream=[0-9A-Z]{26}/);
  await expect(page.getByRole("navigation", { name: "Streams" })).toContainText("Follow-up: Now summarise the risks.");
  await expect(status(page)).toHaveText("Concluded", { timeout: 90_000 });
  await expect(page.locator("section.round").first()).toBeVisible();

  expect(foreign).toEqual([]);
});

test("stop and resume, and a reload mid-debate shows every message once", async ({ page }) => {
  const id = await create_session(`Should the library open on Sundays? ${SLOW_MARKER}`);
  await page.goto(`/sessions/${id}`);
  await page.getByRole("button", { name: "Start debate" }).click();
  await expect(page.getByRole("region", { name: "Round 1" })).toBeVisible({ timeout: 60_000 });

  await page.reload();
  await expect(page.getByRole("region", { name: "Phase 1 positions" }).locator("article.message")).toHaveCount(4);
  await page.getByRole("button", { name: "Stop" }).click();
  await expect(status(page)).toHaveText("Paused");
  let shown = await shown_message_ids(page);
  expect(new Set(shown).size).toBe(shown.length);
  expect(shown.sort()).toEqual((await stored_message_ids(id)).sort());

  await page.getByRole("button", { name: "Resume debate" }).click();
  await expect(status(page)).toHaveText("Concluded", { timeout: 90_000 });
  shown = await shown_message_ids(page);
  expect(new Set(shown).size).toBe(shown.length);
  expect(shown.sort()).toEqual((await stored_message_ids(id)).sort());

  // A branch at the first critique turn inherits the debate up to it and shows its own stream.
  const first_turn = page.getByRole("region", { name: "Round 1" }).locator("article.message").first();
  await first_turn.getByText("Branch from here").click();
  await first_turn.getByLabel("Instruction for the branch").fill("Assume the budget halves.");
  await first_turn.getByRole("button", { name: "Start branch" }).click();
  await expect(page).toHaveURL(/stream=[0-9A-Z]{26}/);
  await expect(page.getByRole("navigation", { name: "Streams" })).toContainText("Branch: Assume the budget halves.");
  await expect(status(page)).toHaveText("Concluded", { timeout: 90_000 });
  await expect(page.getByTestId("deliveries")).toContainText("Assume the budget halves.");
});

test("keyboard alone: new session, start, instruction, stop", async ({ page }) => {
  await page.goto("/sessions");
  // Moves the focus with Tab (or Shift+Tab) until the focused control's name matches.
  const tab_to = async (name: RegExp, key = "Tab") => {
    for (let i = 0; i < 80; i++) {
      await page.keyboard.press(key);
      const focused = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        if (!el) return "";
        const label = el.id ? document.querySelector(`label[for="${el.id}"]`)?.textContent : el.closest("label")?.textContent;
        return `${el.getAttribute("aria-label") ?? ""} ${label ?? ""} ${el.tagName === "TEXTAREA" || el.tagName === "INPUT" ? "" : el.textContent ?? ""}`.trim();
      });
      if (name.test(focused)) return;
    }
    throw new Error(`nothing named ${name} could be reached with Tab`);
  };
  await tab_to(/^New session$/);
  await page.keyboard.press("Enter");
  await expect(page.getByRole("heading", { name: "New session" })).toBeVisible();
  await tab_to(/^Topic/);
  await page.keyboard.type(`Should the school start later? ${SLOW_MARKER}`);
  await tab_to(/^Goal/);
  await page.keyboard.type("A recommendation");
  await tab_to(/^Create session$/);
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(/\/sessions\/[0-9A-Z]{26}$/);
  await tab_to(/^Start debate$/);
  await page.keyboard.press("Enter");
  await expect(page.getByRole("region", { name: "Phase 1 positions" })).toBeVisible({ timeout: 60_000 });
  await tab_to(/^Instruction to the panel/);
  await page.keyboard.type("Consider the bus schedules.");
  await tab_to(/^Send instruction$/);
  await page.keyboard.press("Enter");
  await expect(page.getByTestId("deliveries")).toContainText("Consider the bus schedules.");
  // Stop sits before the instruction form; going back is shorter than round the whole page.
  await tab_to(/^Stop$/, "Shift+Tab");
  await page.keyboard.press("Enter");
  await expect(status(page)).toHaveText("Paused");
});
