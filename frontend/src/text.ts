// Labels for the statuses and phases a session goes through, and the session list's filter.
import type { SessionRow } from "./api";

const STATUS_LABELS: Record<string, string> = {
  briefed: "Briefed, not started",
  phase1: "Phase 1: sealed positions",
  phase2: "Phase 2: disclosure",
  phase3: "Phase 3: critique rounds",
  phase4: "Phase 4: closing the debate",
  phase5: "Phase 5: synthesis",
  concluded: "Concluded",
  paused: "Paused",
  phase1_blocked: "Blocked in Phase 1",
  clarification_pause: "Waiting for your answers",
};

export function status_label(status: string): string {
  return STATUS_LABELS[status] ?? status;
}

export const RUNNING_STATUSES = new Set(["phase1", "phase2", "phase3", "phase4", "phase5"]);

export const PHASES = ["phase1", "phase2", "phase3", "phase4", "phase5", "concluded"];

// Rows whose title, topic, short id or status contains every word of the query (any case), and
// whose status is `status` when one is chosen.
export function filter_sessions(rows: SessionRow[], query: string, status = ""): SessionRow[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return rows.filter((row) => {
    if (status && row.status !== status) return false;
    const hay = [row.title, row.topic, row.short_id ?? "", row.status, status_label(row.status)].join(" ").toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export function short_time(timestamp: string): string {
  const d = new Date(timestamp);
  if (Number.isNaN(d.getTime())) return timestamp;
  return d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}
