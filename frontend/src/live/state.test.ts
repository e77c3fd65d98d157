import { describe, expect, it } from "vitest";
import type { Message } from "../api";
import { apply_event, apply_history, clarification_instruction, empty_state, merge_messages, score_points, user_instructions, type History } from "./state";

function msg(id: string, phase: number, round: number | null, timestamp: string, stream_id = "main"): Message {
  return {
    id, timestamp, phase, round, model_name: `seat-${id}`, role: "r", stream_id, session_id: "S",
    parent_id: null, references: [], content_full: `text ${id}`, content_short: null, claims: [],
  };
}

function history(partial: Partial<History>): History {
  return { status: "phase3", phase1: [], rounds: [], snapshots: [], tails: [], interrupts: [], ...partial };
}

describe("merging history and live events", () => {
  // Whatever order the two sources arrive in, and however often an item arrives, each counts once.
  const p1 = msg("A1", 1, null, "2026-01-01T00:00:01.000Z");
  const r1 = msg("B1", 3, 1, "2026-01-01T00:00:03.000Z");
  const r2 = msg("C1", 3, 2, "2026-01-01T00:00:04.000Z");
  const orders: [string, (s: ReturnType<typeof empty_state>) => ReturnType<typeof empty_state>][] = [
    ["history then live", (s) => apply_event(apply_event(apply_history(s, history({ phase1: [p1], rounds: [r1] })), "main", r1 as never), "main", r2 as never)],
    ["live then history", (s) => apply_history(apply_event(apply_event(s, "main", r2 as never), "main", r1 as never), history({ phase1: [p1], rounds: [r1, r2] }))],
    ["history twice (reconnect)", (s) => apply_history(apply_history(apply_event(s, "main", r2 as never), history({ phase1: [p1], rounds: [r1] })), history({ phase1: [p1], rounds: [r1, r2] }))],
  ];
  for (const [name, run] of orders) {
    it(`${name}: every message once, in phase and round order`, () => {
      const state = run(empty_state("main"));
      expect(state.messages.map((m) => m.id)).toEqual(["A1", "B1", "C1"]);
    });
  }

  it("a later copy of a message replaces the held one", () => {
    const changed = { ...r1, content_full: "edited" };
    expect(merge_messages([p1, r1], [changed]).find((m) => m.id === "B1")?.content_full).toBe("edited");
  });

  it("messages of another stream are left out", () => {
    const state = apply_event(empty_state("main"), "main", msg("X", 3, 1, "2026-01-01T00:00:05.000Z", "BRANCH") as never);
    expect(state.messages).toEqual([]);
  });

  it("snapshots are kept per round and a replayed one does not add a point", () => {
    let state = apply_history(empty_state("main"), history({ snapshots: [{ round: 0, score: { composite: 0.2 } }, { round: 1, score: { composite: 0.5 } }] }));
    state = apply_event(state, "consensus", { round: 1, score: { composite: 0.5 } });
    state = apply_event(state, "consensus", { round: 2, score: { composite: 0.9 } });
    state = apply_event(state, "consensus", { kind: "turn_score", round: 2, model_name: "A", score: { composite: 0.7 }, delta: 0.1 });
    expect(score_points(state)).toEqual([
      { round: 0, score: 0.2 },
      { round: 1, score: 0.5 },
      { round: 2, score: 0.9 },
    ]);
    expect(state.turn_scores).toHaveLength(1);
  });

  it("events that name another stream change nothing", () => {
    const state = apply_event(empty_state("main"), "consensus", { round: 1, score: { composite: 0.5 }, stream_id: "OTHER" });
    expect(score_points(state)).toEqual([]);
  });
});

describe("phase, thinking and pauses", () => {
  it("follows who is thinking and clears it when the run rests", () => {
    let s = empty_state("main");
    s = apply_event(s, "phase", { kind: "model_thinking_started", model_name: "A", phase: 3, round: 1 });
    s = apply_event(s, "phase", { kind: "model_thinking_started", model_name: "B", phase: 3, round: 1 });
    s = apply_event(s, "phase", { kind: "model_thinking_started", model_name: "A", phase: 3, round: 1 });
    s = apply_event(s, "phase", { kind: "model_thinking_ended", model_name: "A", phase: 3, round: 1, success: true, error: null });
    expect(s.thinking).toEqual(["B"]);
    s = apply_event(s, "phase", { status: "paused", timestamp: "t" });
    expect(s.status).toBe("paused");
    expect(s.thinking).toEqual([]);
  });

  it("a stored clarification pause is pending only while the session waits for answers", () => {
    const record = { source: "system", kind: "clarification_pause", questions: [{ question: "Budget?", asked_by: ["A", "B"] }] };
    expect(apply_history(empty_state("main"), history({ status: "clarification_pause", interrupts: [record] })).clarification).toEqual([
      { question: "Budget?", asked_by: ["A", "B"] },
    ]);
    expect(apply_history(empty_state("main"), history({ status: "phase3", interrupts: [record] })).clarification).toBeNull();
  });

  it("a live clarification pause puts the session in the waiting state", () => {
    let s = apply_event(empty_state("main", "phase2"), "phase", { kind: "model_thinking_started", model_name: "A", phase: 1, round: null });
    s = apply_event(s, "context", { kind: "clarification_pause", source: "phase1_5", questions: [{ question: "Budget?", asked_by: ["A", "B"] }] });
    expect([s.status, s.thinking, s.clarification]).toEqual(["clarification_pause", [], [{ question: "Budget?", asked_by: ["A", "B"] }]]);
  });

  it("verdicts come from the stored log and from live events, one per round", () => {
    let s = apply_history(empty_state("main"), history({ interrupts: [{ source: "moderator_ai", kind: "round_verdict", round: 1, verdict: "proceed", rationale: "fine" }] }));
    s = apply_event(s, "context", { kind: "moderator_verdict", round: 1, verdict: "proceed", rationale: "fine" });
    s = apply_event(s, "context", { kind: "moderator_verdict", round: 2, verdict: "stall_exit", rationale: "stuck" });
    expect(Object.values(s.verdicts).map((v) => [v.round, v.verdict])).toEqual([
      [1, "proceed"],
      [2, "stall_exit"],
    ]);
  });

  it("the same failure event twice gives one notice", () => {
    const e = { kind: "orchestrator_error", error_type: "ModelError", message: "boom", suggestion: "retry" };
    const s = apply_event(apply_event(empty_state("main"), "context", e), "context", e);
    expect(s.notices.map((n) => n.text)).toEqual(["boom — retry"]);
  });

  it("clarification answers quote each question", () => {
    expect(clarification_instruction([{ question: "Budget?", asked_by: [] }, { question: "When?", asked_by: [] }], ["10k", " "])).toBe(
      "The session owner answers the panel's questions:\nQ: Budget?\nA: 10k\nQ: When?\nA: (no answer)",
    );
  });

  it("lists the user's instructions and a branch's opening one, not the system's records", () => {
    const log = [
      { source: "user", kind: "instruction", target: "all", content: "Weigh costs", timestamp: "t1" },
      { source: "user", kind: "instruction", target: ["A", "B"], content: "Cite", timestamp: "t2" },
      { source: "user", kind: "pause", target: "all", content: "", timestamp: "t3" },
      { source: "moderator_user", kind: "instruction", target: "all", content: "Assume the budget halves.", applied_at: "branch_start" },
      { source: "moderator_ai", kind: "round_verdict", round: 1 },
      { source: "system", kind: "instruction", content: "internal" },
    ];
    expect(user_instructions(log).map((i) => [i.target, i.content])).toEqual([
      ["all", "Weigh costs"],
      ["A, B", "Cite"],
      ["all", "Assume the budget halves."],
    ]);
  });
});
