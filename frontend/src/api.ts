// The one door to the back end: JSON over fetch with the app token when this device holds one, and
// the records the page reads. Every path goes through the /api prefix, which the back end strips, so
// the same calls work behind Vite's development proxy.

export interface Claim {
  id: string;
  text: string;
  evidence: string[];
  speculation: boolean;
}

export interface Message {
  id: string;
  timestamp: string;
  phase: number;
  round: number | null;
  model_name: string;
  role: string;
  stream_id: string;
  session_id: string;
  parent_id: string | null;
  content_full: string;
  content_short: string | null;
  claims: Claim[];
}

export interface SessionRow {
  id: string;
  short_id: string | null;
  title: string;
  topic: string;
  status: string;
  created_at: string;
  updated_at: string;
  mandatsmodus?: boolean;
  compliance_locked?: boolean;
}

export interface PanelSeat {
  name: string;
  provider: string;
  model: string;
  role_display_name?: string | null;
}

export interface SessionRecord extends SessionRow {
  goal: string;
  constraints: string | null;
  panel_snapshot?: PanelSeat[];
  [key: string]: unknown;
}

export interface ScoreJson {
  composite: number;
  mean_cosine?: number;
  contradiction_rate?: number;
}

export interface SnapshotEntry {
  round: number;
  score: ScoreJson;
}

export interface ShortTail {
  message_id: string;
  model_name: string;
  round: number | null;
  phase: number | string;
  timestamp: string;
  text: string;
}

export interface RoundsView {
  rounds: number[];
  messages: Record<string, Message[]>;
}

export interface StreamRecord {
  stream_id?: string;
  id?: string;
  parent_stream_id?: string | null;
  branch_reason?: string | null;
  branch_instruction?: string | null;
  status?: string;
  created_at?: string;
  updated_at?: string;
  [key: string]: unknown;
}

export interface Evidence {
  source: string;
  note: string | null;
}

export interface DissentingPoint {
  topic: string;
  positions: Record<string, string>;
}

export interface Phase5Output {
  recommendation: string;
  confidence: number;
  evidence_chain: Evidence[];
  dissent: DissentingPoint[];
  open_questions: string[];
  exit_reason: string;
}

export interface ResultRecord {
  synthesiser: string;
  exit_reason: string;
  exit_explanation?: string | null;
  output: Phase5Output;
  score_history: number[];
  skipped_models: string[];
}

export interface RunStatus {
  running: boolean;
  running_stream_id: string | null;
  session_status: string;
}

export type InterruptRecord = Record<string, unknown> & { kind?: string; source?: string; timestamp?: string };

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly detail: string,
  ) {
    super(detail);
  }
}

const TOKEN_KEY = "quorvane.app_token";

export function stored_token(): string | null {
  try {
    return localStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

export function store_token(token: string): void {
  localStorage.setItem(TOKEN_KEY, token);
}

// Listeners told when the server refuses this device, so the page can ask for the pairing token.
const refusal_listeners = new Set<() => void>();
export function on_token_refused(listener: () => void): () => void {
  refusal_listeners.add(listener);
  return () => refusal_listeners.delete(listener);
}

// Calls `path` (without the /api prefix) and answers the decoded JSON, or null for an empty body.
// Throws ApiError with the server's `detail` for every answer outside 2xx.
export async function api<T>(path: string, init: { method?: string; body?: unknown } = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  const token = stored_token();
  if (token) headers["X-App-Token"] = token;
  let body: string | undefined;
  if (init.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(init.body);
  }
  const response = await fetch(`/api${path}`, { method: init.method ?? "GET", headers, body });
  const text = await response.text();
  let data: unknown = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  }
  if (!response.ok) {
    if (response.status === 401) refusal_listeners.forEach((l) => l());
    const detail =
      data && typeof data === "object" && "detail" in data ? String((data as { detail: unknown }).detail) : response.statusText;
    throw new ApiError(response.status, detail);
  }
  return data as T;
}

// True when the route answers at all (any status but 404 and 405): panels for features that other
// parts of the back end add appear once their route exists.
export async function route_answers(path: string): Promise<boolean> {
  try {
    await api(path);
    return true;
  } catch (e) {
    return e instanceof ApiError && e.status !== 404 && e.status !== 405;
  }
}

// The address of one live channel of a session, with the token for paired devices.
export function channel_url(session_id: string, channel: string): string {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const token = stored_token();
  const query = token ? `?token=${encodeURIComponent(token)}` : "";
  return `${scheme}://${location.host}/ws/${encodeURIComponent(session_id)}/${channel}${query}`;
}

export const enc = encodeURIComponent;
