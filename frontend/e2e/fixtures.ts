// The tests' view of the running server: its address, a REST helper and page helpers that only use
// what a user sees (roles, labels, text).
import { test as base, expect, type Page } from "@playwright/test";

export { expect };

export const test = base.extend<{ origin: string }>({
  baseURL: async ({}, use) => use(process.env.QV_BASE_URL),
  origin: async ({}, use) => use(process.env.QV_BASE_URL!),
});

// Topic markers the scripted vendors react to (servers.ts): two seats ask the owner a question in
// Phase 1; every position and turn takes 600 ms, so the run can be stopped by hand.
export const ASK_MARKER = "[ask the owner]";
export const SLOW_MARKER = "[take your time]";

export async function rest<T>(path: string, init: { method?: string; body?: unknown } = {}): Promise<T> {
  const r = await fetch(`${process.env.QV_BASE_URL}${path}`, {
    method: init.method ?? "GET",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: init.body === undefined ? undefined : JSON.stringify(init.body),
  });
  if (!r.ok) throw new Error(`${path}: ${r.status} ${await r.text()}`);
  return (await r.json()) as T;
}

export async function create_session(topic: string): Promise<string> {
  const record = await rest<{ id: string }>("/sessions", { method: "POST", body: { title: topic.slice(0, 40), topic, goal: "A recommendation" } });
  return record.id;
}

// Every message id the page shows, in order.
export function shown_message_ids(page: Page): Promise<string[]> {
  return page.locator("article.message").evaluateAll((els) => els.map((e) => e.getAttribute("data-message-id") ?? ""));
}

// Every message of the main stream as the server stores it.
export async function stored_message_ids(id: string): Promise<string[]> {
  const phase1 = await rest<{ id: string }[]>(`/sessions/${id}/phase1`);
  const rounds = await rest<{ rounds: number[]; messages: Record<string, { id: string; model_name: string }[]> }>(`/sessions/${id}/streams/main/rounds`);
  const turns = rounds.rounds.flatMap((r) => rounds.messages[String(r)]).filter((m) => m.model_name !== "compressed_digest");
  return [...phase1.map((m) => m.id), ...turns.map((m) => m.id)];
}

export function status(page: Page) {
  return page.getByTestId("status");
}
