// The live connection of one stream: the five channels are opened first, then the stored history is
// read and merged, then the events that arrived meanwhile are applied; nothing published between the
// read and the subscription is lost, and nothing read both ways is doubled. A channel that drops is
// opened again and the history read again.
import { signal } from "@preact/signals";
import { api, channel_url, enc, type InterruptRecord, type Message, type RoundsView, type SessionRecord, type ShortTail, type SnapshotEntry } from "../api";
import { apply_event, apply_history, empty_state, type Json, type LiveState } from "./state";

export const CHANNELS = ["main", "shorttail", "consensus", "phase", "context"] as const;

const RECONNECT_MS = [500, 1000, 2000, 5000];

export async function read_history(session_id: string, stream_id: string) {
  const s = `/sessions/${enc(session_id)}`;
  const st = `${s}/streams/${enc(stream_id)}`;
  const [record, phase1, rounds, snapshots, tails, interrupts] = await Promise.all([
    api<SessionRecord>(s),
    api<Message[]>(`${s}/phase1`),
    api<RoundsView>(`${st}/rounds`),
    api<SnapshotEntry[]>(`${st}/consensus`),
    api<ShortTail[]>(`${st}/shorttails`),
    api<InterruptRecord[]>(`${s}/interrupts?stream_id=${enc(stream_id)}`),
  ]);
  const round_messages = rounds.rounds.flatMap((r) => rounds.messages[String(r)] ?? []);
  return { record, interrupts, history: { status: record.status, phase1, rounds: round_messages, snapshots, tails, interrupts } };
}

export class LiveSession {
  readonly state = signal<LiveState>(empty_state("main"));
  readonly record = signal<SessionRecord | null>(null);
  readonly interrupts = signal<InterruptRecord[]>([]);
  readonly connected = signal(false);
  readonly error = signal<string | null>(null);

  private sockets = new Map<string, WebSocket>();
  private pending: [string, Json][] | null = [];
  private attempts = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private loading = 0;

  constructor(
    readonly session_id: string,
    readonly stream_id: string,
  ) {
    this.state.value = empty_state(stream_id);
  }

  start(): void {
    this.pending = [];
    void Promise.all(CHANNELS.map((c) => this.open(c))).then(() => this.reload());
  }

  close(): void {
    this.closed = true;
    if (this.timer) clearTimeout(this.timer);
    for (const ws of this.sockets.values()) ws.close();
    this.sockets.clear();
  }

  // Reads the stored history and merges it; events arriving meanwhile wait and are applied after.
  async reload(): Promise<void> {
    const ticket = ++this.loading;
    if (this.pending === null) this.pending = [];
    try {
      const { record, interrupts, history } = await read_history(this.session_id, this.stream_id);
      if (this.closed || ticket !== this.loading) return;
      this.record.value = record;
      this.interrupts.value = interrupts;
      let next = apply_history(this.state.value, history);
      for (const [channel, event] of this.pending ?? []) next = apply_event(next, channel, event);
      this.pending = null;
      this.state.value = next;
      this.error.value = null;
    } catch (e) {
      if (ticket === this.loading) this.error.value = e instanceof Error ? e.message : String(e);
      for (const [channel, event] of this.pending ?? []) this.state.value = apply_event(this.state.value, channel, event);
      this.pending = null;
    }
  }

  // Opens one channel; settles once it is open (or has failed), so the history is read only after
  // the server has subscribed it.
  private open(channel: string): Promise<void> {
    const ws = new WebSocket(channel_url(this.session_id, channel));
    this.sockets.set(channel, ws);
    let settle: () => void = () => {};
    const opened = new Promise<void>((ok) => (settle = ok));
    ws.onerror = () => settle();
    ws.onopen = () => {
      settle();
      this.connected.value = [...this.sockets.values()].every((s) => s.readyState === WebSocket.OPEN);
      if (this.connected.value) this.attempts = 0;
    };
    ws.onmessage = (m) => {
      let event: Json;
      try {
        event = JSON.parse(String(m.data)) as Json;
      } catch {
        return;
      }
      if (this.pending) this.pending.push([channel, event]);
      else this.state.value = apply_event(this.state.value, channel, event);
    };
    ws.onclose = () => {
      settle();
      if (this.closed || this.sockets.get(channel) !== ws) return;
      this.connected.value = false;
      this.sockets.delete(channel);
      this.reconnect();
    };
    return opened;
  }

  // Opens every dropped channel again, then reads the history again: what was published while the
  // channel was down is in the store.
  private reconnect(): void {
    if (this.timer) return;
    const wait = RECONNECT_MS[Math.min(this.attempts, RECONNECT_MS.length - 1)];
    this.attempts += 1;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.closed) return;
      if (this.pending === null) this.pending = [];
      const reopened = CHANNELS.filter((c) => !this.sockets.has(c)).map((c) => this.open(c));
      void Promise.all(reopened).then(() => this.reload());
    }, wait);
  }
}
