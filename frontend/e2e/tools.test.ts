// The session's side views and the message search, in a real browser: documents added, read and
// deleted; the transcript downloaded, the executive report and the audit trail shown; a privacy-mode
// session's placeholder table; the members' personalities and the reworded result; a message found
// from the session list; the back-end log on the settings page. Plus the API viewer.
import { create_session, expect, rest, status, test } from "./fixtures";

test("documents, reports and the audit trail of a concluded debate", async ({ page }) => {
  const id = await create_session("Should the harbour get a second ferry?");
  await rest(`/sessions/${id}/run`, { method: "POST", body: {} });
  await page.goto(`/sessions/${id}`);
  await expect(status(page)).toHaveText("Concluded", { timeout: 90_000 });

  await page.getByRole("navigation", { name: "Views" }).getByRole("link", { name: "Documents" }).click();
  await expect(page).toHaveURL(/view=documents/);
  await expect(page.getByText("No documents yet.")).toBeVisible();
  await page.getByLabel(/^Document \(/).setInputFiles({
    name: "ferry-survey.txt",
    mimeType: "text/plain",
    buffer: Buffer.from("Ferry survey 2025.\n\nSeventy percent of commuters would use a second ferry every weekday.\n"),
  });
  await page.getByRole("button", { name: "Add document" }).click();
  const row = page.locator("li[data-doc-id]");
  await expect(row).toHaveCount(1);
  await expect(row).toContainText("ferry-survey.txt");
  await row.getByText("Text and digest of ferry-survey.txt").click();
  await expect(row.locator("pre")).toContainText("Seventy percent of commuters");
  page.once("dialog", (d) => d.accept());
  await page.getByRole("button", { name: "Delete ferry-survey.txt" }).click();
  await expect(page.getByText("No documents yet.")).toBeVisible();
  expect(await rest<unknown[]>(`/sessions/${id}/documents`)).toEqual([]);

  await page.getByRole("link", { name: "Reports" }).click();
  const download = page.waitForEvent("download");
  await page.getByRole("button", { name: "Download transcript (Markdown)" }).click();
  const file = await download;
  expect(file.suggestedFilename()).toMatch(/^Quorvane_.*\.md$/);
  const { readFile } = await import("node:fs/promises");
  expect(await readFile((await file.path())!, "utf8")).toContain("second ferry");

  await page.getByRole("button", { name: "Show executive report" }).click();
  await expect(page.getByRole("article", { name: "Executive report" })).toContainText("second ferry");
  await page.getByRole("button", { name: "Show audit trail" }).click();
  await expect(page.getByTestId("audit-chain")).toContainText("the chain is intact");
  const events = await page.locator("table tbody td:nth-child(2)").allTextContents();
  expect(events).toEqual(expect.arrayContaining(["session.created", "run.started", "document.uploaded", "document.deleted"]));
});

test("a privacy-mode session shows its placeholders", async ({ page }) => {
  const now = new Date().toISOString();
  const record = await rest<{ id: string }>("/sessions", {
    method: "POST",
    body: {
      title: "Lease dispute",
      topic: "Should PERSON_01 accept the settlement offered by ORG_01?",
      goal: "A recommendation",
      mandatsmodus: true,
      privacy_mapping: {
        version: 1,
        entities: { "Henrike Abendroth": "PERSON_01", "Hafen GmbH": "ORG_01" },
        reverse: { PERSON_01: "Henrike Abendroth", ORG_01: "Hafen GmbH" },
        warnings: [],
        created_at: now,
        updated_at: now,
      },
    },
  });
  await page.goto(`/sessions/${record.id}?view=privacy`);
  const table = page.getByRole("table", { name: "Originals and their placeholders" });
  await expect(table.getByRole("row")).toHaveCount(3);
  await expect(table).toContainText("PERSON_01");
  await expect(table).toContainText("Henrike Abendroth");
  await expect(page.getByRole("button", { name: "Preview" })).toBeDisabled();

  const plain = await create_session("Should the library open on Sundays?");
  await page.goto(`/sessions/${plain}?view=privacy`);
  await expect(page.getByText("does not run in privacy mode")).toBeVisible();
});

test("a message is found from the session list", async ({ page }) => {
  const id = await create_session("Should the museum charge for entry?");
  await rest(`/sessions/${id}/run`, { method: "POST", body: {} });
  await page.goto(`/sessions/${id}`);
  await expect(status(page)).toHaveText("Concluded", { timeout: 90_000 });
  const rounds = await rest<{ messages: Record<string, { id: string; content_full: string }[]> }>(`/sessions/${id}/streams/main/rounds`);
  const message = rounds.messages["1"][0];
  const words = message.content_full.split(/[^\p{L}\p{N}_]+/u).filter(Boolean).slice(0, 6).join(" ");

  await page.goto("/sessions");
  await page.getByLabel("Search the messages").fill(words);
  await page.getByRole("button", { name: "Search", exact: true }).click();
  const hits = page.locator(".search-hits a");
  await expect(hits.first()).toBeVisible();
  await expect(page.getByTestId("announcer")).toContainText("found");
  await hits.filter({ hasText: message.content_full.slice(0, 40) }).first().click();
  await expect(page).toHaveURL(new RegExp(`/sessions/${id}$`));

  await page.goto("/sessions");
  await page.getByLabel("Search the messages").fill("zyxwvut-never-said");
  await page.getByRole("button", { name: "Search", exact: true }).click();
  await expect(page.getByText("No message holds all these words.")).toBeVisible();
});

test("the API viewer lists every described route from this server alone", async ({ page, origin }) => {
  const foreign: string[] = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(origin)) foreign.push(r.url());
  });
  const description = await rest<{ paths: Record<string, Record<string, unknown>> }>("/openapi.json");
  const operations = Object.values(description.paths).reduce((n, item) => n + Object.keys(item).length, 0);
  await page.goto("/docs");
  await expect(page.getByRole("heading", { name: /Quorvane API/ })).toBeVisible();
  await expect(page.locator("details.api-op")).toHaveCount(operations);
  await page.locator("details.api-op#search_messages summary").click();
  await expect(page.locator("details.api-op#search_messages")).toContainText("SearchHit[]");
  expect(foreign).toEqual([]);
});

test("personalities and the reframed result of a concluded debate", async ({ page }) => {
  const id = await create_session("Should the council fund a night bus?");
  await rest(`/sessions/${id}/run`, { method: "POST", body: {} });
  await page.goto(`/sessions/${id}?view=reports`);
  await expect(status(page)).toHaveText("Concluded", { timeout: 90_000 });

  const personalities = page.getByRole("region", { name: "Personalities" });
  await personalities.getByRole("button", { name: "Show personalities" }).click();
  const profiles = personalities.getByRole("article");
  const seats = await rest<{ members: { name: string }[] }>(`/sessions/${id}/insights/personalities`);
  await expect(profiles).toHaveCount(seats.members.length);
  const first = profiles.first();
  await expect(first.getByRole("heading")).toContainText(seats.members[0].name);
  await expect(first.getByRole("row", { name: /Clarity/ })).toContainText(/\d/);
  await expect(first).toContainText("Summary:");
  await personalities.getByRole("button", { name: "Analyse personalities again" }).click();
  await expect(page.getByTestId("announcer")).toContainText("Personalities of");

  await page.goto(`/sessions/${id}?view=result`);
  const form = page.getByRole("form", { name: "Reframe" });
  const submit = form.getByRole("button", { name: "Reframe the result" });
  await form.getByLabel("Style").selectOption("translate");
  await expect(submit).toBeDisabled();
  await form.getByLabel("Language").selectOption("de");
  await submit.click();
  // The scripted vendors answer every rewording with the same Markdown: drawn as elements, its raw
  // HTML and its javascript: link kept as text.
  const reworded = page.getByTestId("reframed");
  await expect(reworded.getByRole("heading", { name: "In plain words" })).toBeVisible();
  await expect(reworded.locator("strong")).toHaveText("two phases");
  await expect(reworded.getByRole("listitem")).toHaveText(["The cost stays under the ceiling.", "Dissent: one seat would start at once."]);
  await expect(reworded.getByRole("link")).toHaveCount(1);
  await expect(reworded.getByRole("link", { name: "study" })).toHaveAttribute("href", "https://example.org/study");
  await expect(reworded).toContainText('<img src=x onerror="window.injected=1">');
  await expect(reworded).toContainText("[run me](javascript:window.linked=1)");
  await expect(reworded.locator("img")).toHaveCount(0);
  expect(await page.evaluate(() => "injected" in window || "linked" in window)).toBe(false);
  await expect(page.getByTestId("announcer")).toContainText("Reworded result ready.");
  await expect(submit).toBeEnabled();

  // A rewording cut off at the vendor's output cap is refused: the page shows the refusal and drops
  // the earlier answer, and the form can be sent again.
  await form.getByLabel("Style").selectOption("custom");
  await form.getByLabel(/^Your question/).fill("What does the second phase wait for? [cut]");
  await submit.click();
  await expect(form.getByRole("alert")).toContainText("truncated");
  await expect(reworded).toHaveCount(0);
  await expect(submit).toBeEnabled();
});

test("the settings page follows the back-end log", async ({ page }) => {
  await page.goto("/settings");
  const log = page.getByTestId("debug-log");
  await expect(log).toContainText("[debug] streaming");
  await page.getByLabel("Lowest level shown").selectOption("ERROR");
  await expect(log).not.toContainText("[debug] streaming");
  await page.getByLabel("Lowest level shown").selectOption("DEBUG");
  await page.getByRole("button", { name: "Pause" }).click();
  await expect(page.getByRole("button", { name: /^Resume/ })).toHaveAttribute("aria-pressed", "true");
});
