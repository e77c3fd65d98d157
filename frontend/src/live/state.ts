// What the live view knows about one stream of a session, and the pure steps that change it: the
// stored history and the live events are merged into the same state, so an event that arrives both
// ways (a reconnect, a reload mid-debate) counts once. Messages are keyed by id, snapshots by round,
// short tails by message id, verdicts by round.
import type { InterruptRecord, Message, ShortTail, SnapshotEntry } from "../api";

export type Json = Record<string, unknown>;

export interface TurnScore {
  round: number;
  model_name: string;
  composite: number;
  delta: number | null;
}

export interface Verdict {
  round: number;
  verdict: string;
  rationale: string;
  [key: string]: unknown;
}

export interface Notice {
  key: string;
  kind: string;
  text: string;
  level: "error" | "warning" | "info";
}

export interface Delivery {
  model_name: string;
  round: number;
  instruction_preview: string;
}

export interface Question {
  question: string;
  asked_by: string[];
}

export interface LiveState {
  stream_id: string;
  status: string;
  messages: Message[];
  tails: Record<string, ShortTail>;
  snapshots: Record<number, number>;
  turn_scores: TurnScore[];
  verdicts: Record<number, Verdict>;
  thinking: string[];
  notices: Notice[];
  deliveries: Delivery[];
  clarification: Question[] | null;
}

export function empty_state(stream_id: string, status = "unknown"): LiveState {
  return {
    stream_id,
    status,
    messages: [],
    tails: {},
    snapshots: {},
    turn_scores: [],
    verdicts: {},
    thinking: [],
    notices: [],
    deliveries: [],
    clarification: null,
  };
}

function message_order(a: Message, b: Message): number {
  return (
    a.phase - b.phase ||
    (a.round ?? -1) - (b.round ?? -1) ||
    (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : 0) ||
    (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)
  );
}

// The messages of `current` and `incoming`, each id once (an incoming copy replaces the held one),
// in phase, round and time order.
export function merge_messages(current: Message[], incoming: Message[]): Message[] {
  if (incoming.length === 0) return current;
  const by_id = new Map<string, Message>();
  for (const m of current) by_id.set(m.id, m);
  for (const m of incoming) by_id.set(m.id, m);
  return [...by_id.values()].sort(message_order);
}

// The messages grouped for display: Phase 1 positions first, then each round in order, then anything
// later (a synthesis phase would come last).
export function group_by_round(messages: Message[]): { label: string; round: number | null; phase: number; items: Message[] }[] {
  const groups: { label: string; round: number | null; phase: number; items: Message[] }[] = [];
  for (const m of messages) {
    const last = groups[groups.length - 1];
    if (last && last.phase === m.phase && last.round === m.round) {
      last.items.push(m);
      continue;
    }
    const label = m.phase === 1 ? "Phase 1 positions" : m.round !== null ? `Round ${m.round}` : `Phase ${m.phase}`;
    groups.push({ label, round: m.round, phase: m.phase, items: [m] });
  }
  return groups;
}

function number_or(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : value === undefined || value === null ? "" : JSON.stringify(value);
}

function questions_of(value: unknown): Question[] {
  if (!Array.isArray(value)) return [];
  return value.map((q) => {
    const o = (q ?? {}) as Json;
    return { question: text(o.question), asked_by: Array.isArray(o.asked_by) ? o.asked_by.map(text) : [] };
  });
}

function verdict_of(record: Json): Verdict {
  return { ...record, round: number_or(record.round, 0), verdict: text(record.verdict), rationale: text(record.rationale) };
}

// Statuses after which nobody is thinking any more and no clarification is pending.
const RESTING = new Set(["concluded", "paused", "phase1_blocked", "briefed"]);

// One event of one channel, applied. Events that name another stream are left out; events without a
// stream name are taken as the running stream's, which the caller only subscribes for the stream it
// shows.
export function apply_event(state: LiveState, channel: string, event: Json): LiveState {
  const stream = event.stream_id;
  if (typeof stream === "string" && stream !== state.stream_id && channel !== "main") return state;
  switch (channel) {
    case "main": {
      const m = event as unknown as Message;
      if (typeof m.id !== "string" || m.stream_id !== state.stream_id) return state;
      return { ...state, messages: merge_messages(state.messages, [m]) };
    }
    case "shorttail": {
      const tail = event as unknown as ShortTail;
      if (typeof tail.message_id !== "string") return state;
      return { ...state, tails: { ...state.tails, [tail.message_id]: tail } };
    }
    case "consensus": {
      if (event.kind === "turn_score") {
        const score = (event.score ?? {}) as Json;
        const entry: TurnScore = {
          round: number_or(event.round, 0),
          model_name: text(event.model_name),
          composite: number_or(score.composite, 0),
          delta: typeof event.delta === "number" ? event.delta : null,
        };
        const rest = state.turn_scores.filter((t) => !(t.round === entry.round && t.model_name === entry.model_name));
        return { ...state, turn_scores: [...rest, entry] };
      }
      return apply_snapshots(state, [event as unknown as SnapshotEntry]);
    }
    case "phase":
      return apply_phase_event(state, event);
    case "context":
      return apply_context_event(state, event);
    default:
      return state;
  }
}

function apply_phase_event(state: LiveState, event: Json): LiveState {
  if (event.kind === undefined && typeof event.status === "string") {
    const status = event.status;
    return {
      ...state,
      status,
      thinking: RESTING.has(status) ? [] : state.thinking,
      clarification: status === "clarification_pause" ? state.clarification : null,
    };
  }
  const name = text(event.model_name);
  switch (event.kind) {
    case "model_thinking_started":
      return state.thinking.includes(name) ? state : { ...state, thinking: [...state.thinking, name] };
    case "model_thinking_ended": {
      const next = { ...state, thinking: state.thinking.filter((n) => n !== name) };
      if (event.success === false && event.error)
        return add_notice(next, { key: `ended:${name}:${text(event.round)}:${text(event.phase)}`, kind: "model_failed", level: "warning", text: `${name}: ${text(event.error)}` });
      return next;
    }
    case "instruction_delivered": {
      const d: Delivery = { model_name: name, round: number_or(event.round, 0), instruction_preview: text(event.instruction_preview) };
      if (state.deliveries.some((x) => x.model_name === d.model_name && x.round === d.round && x.instruction_preview === d.instruction_preview))
        return state;
      return { ...state, deliveries: [...state.deliveries, d] };
    }
    default:
      return state;
  }
}

function add_notice(state: LiveState, notice: Notice): LiveState {
  if (state.notices.some((n) => n.key === notice.key)) return state;
  return { ...state, notices: [...state.notices, notice] };
}

function apply_context_event(state: LiveState, event: Json): LiveState {
  const kind = text(event.kind);
  switch (kind) {
    case "moderator_verdict": {
      const v = verdict_of(event);
      return { ...state, verdicts: { ...state.verdicts, [v.round]: v } };
    }
    // The runner stores this status when the pause event has gone out, without a status event of
    // its own.
    case "clarification_pause":
      return { ...state, status: "clarification_pause", thinking: [], clarification: questions_of(event.questions) };
    case "token_usage":
    case "hallucination_audit":
      return state;
    case "orchestrator_error":
      return add_notice(state, { key: `error:${text(event.error_type)}:${text(event.message)}`, kind, level: "error", text: [text(event.message ?? event.error), text(event.suggestion)].filter(Boolean).join(" — ") });
    case "turn_retry":
      return add_notice(state, { key: `retry:${text(event.model_name)}:${text(event.attempt)}:${state.messages.length}`, kind, level: "info", text: `${text(event.model_name)}: retry ${text(event.attempt)} of ${text(event.total_attempts)} in ${text(event.delay_seconds)} s` });
    case "turn_permanent_skip":
      return add_notice(state, { key: `skip:${text(event.model_name)}:${state.messages.length}`, kind, level: "warning", text: `${text(event.model_name)} skipped: ${text(event.message ?? event.error)}` });
    default: {
      const message = text(event.message ?? event.reason ?? "");
      if (!message) return state;
      return add_notice(state, { key: `${kind}:${message}`, kind, level: "info", text: message });
    }
  }
}

export function apply_snapshots(state: LiveState, entries: SnapshotEntry[]): LiveState {
  if (entries.length === 0) return state;
  const snapshots = { ...state.snapshots };
  for (const e of entries) {
    if (typeof e?.round !== "number") continue;
    snapshots[e.round] = number_or(e.score?.composite, 0);
  }
  return { ...state, snapshots };
}

// The stored history of the stream, merged into what the live channels already delivered.
export interface History {
  status: string;
  phase1: Message[];
  rounds: Message[];
  snapshots: SnapshotEntry[];
  tails: ShortTail[];
  interrupts: InterruptRecord[];
}

export function apply_history(state: LiveState, history: History): LiveState {
  let next: LiveState = { ...state, status: history.status };
  next.messages = merge_messages(state.messages, [...history.phase1, ...history.rounds.filter((m) => m.model_name !== "compressed_digest")]);
  next = apply_snapshots(next, history.snapshots);
  const tails = { ...next.tails };
  for (const t of history.tails) tails[t.message_id] = t;
  next.tails = tails;
  const verdicts = { ...next.verdicts };
  let pending: Question[] | null = null;
  for (const record of history.interrupts) {
    if (record.kind === "round_verdict") {
      const v = verdict_of(record);
      verdicts[v.round] = v;
    }
    if (record.kind === "clarification_pause") pending = questions_of(record.questions);
  }
  next.verdicts = verdicts;
  next.clarification = history.status === "clarification_pause" ? (pending ?? next.clarification) : null;
  if (RESTING.has(history.status)) next.thinking = [];
  return next;
}

// The consensus per round, in round order, for the plot and its table.
export function score_points(state: LiveState): { round: number; score: number }[] {
  return Object.entries(state.snapshots)
    .map(([round, score]) => ({ round: Number(round), score }))
    .sort((a, b) => a.round - b.round);
}

// The answer to a clarification pause as one instruction: each question quoted, then the answer.
export function clarification_instruction(questions: Question[], answers: string[]): string {
  const lines = ["The session owner answers the panel's questions:"];
  questions.forEach((q, i) => {
    lines.push(`Q: ${q.question}`);
    lines.push(`A: ${(answers[i] ?? "").trim() || "(no answer)"}`);
  });
  return lines.join("\n");
}

// The user's instructions of the stream, oldest first, from its interrupt log: those sent while it
// ran and the one a branch or follow-up started with (logged on the user's behalf).
export function user_instructions(interrupts: InterruptRecord[]): { content: string; target: string; timestamp: string }[] {
  return interrupts
    .filter((r) => (r.source === "user" || r.source === "moderator_user") && r.kind === "instruction" && typeof r.content === "string" && r.content)
    .map((r) => ({ content: r.content as string, target: Array.isArray(r.target) ? r.target.join(", ") : text(r.target ?? "all"), timestamp: text(r.timestamp) }));
}
