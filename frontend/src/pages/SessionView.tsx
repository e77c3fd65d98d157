// One session: the live view of a stream (phases, who is thinking, messages with their short tails,
// the consensus per round, verdicts, notices; instruction, stop, resume, clarification answers) and
// its result (synthesis, dissent, open questions, evidence; follow-up). ?view=result picks the
// result, documents, reports or privacy view (SessionTools.tsx), ?stream=<id> a branch or follow-up
// stream.
import { useSignal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { api, ApiError, enc, type Message, type ResultRecord, type StreamRecord } from "../api";
import { announce } from "../components/Announcer";
import { InlineMarkdown, Markdown } from "../components/Markdown";
import { ScorePlot } from "../components/ScorePlot";
import { LiveSession } from "../live/session";
import { clarification_instruction, group_by_round, score_points, user_instructions, type LiveState } from "../live/state";
import { safe_href } from "../markdown";
import { navigate, route } from "../router";
import { PHASES, RUNNING_STATUSES, status_label } from "../text";
import { DocumentsPanel, PrivacyPanel, ReframeForm, ReportsPanel } from "./SessionTools";

const VIEWS = [
  ["live", "Live"],
  ["result", "Result"],
  ["documents", "Documents"],
  ["reports", "Reports"],
  ["privacy", "Privacy"],
] as const;
type View = (typeof VIEWS)[number][0];

function stream_href(id: string, stream: string, view?: string): string {
  const q = new URLSearchParams();
  if (stream !== "main") q.set("stream", stream);
  if (view) q.set("view", view);
  const s = q.toString();
  return `/sessions/${id}${s ? `?${s}` : ""}`;
}

function Stepper({ status }: { status: string }) {
  const current = PHASES.indexOf(status);
  return (
    <ol class="stepper" aria-label="Progress">
      {PHASES.map((p, i) => (
        <li key={p} class={i < current ? "done" : i === current ? "current" : ""} aria-current={i === current ? "step" : undefined}>
          {status_label(p)}
        </li>
      ))}
    </ol>
  );
}

// Branching at a message: a new stream that inherits the debate up to this message and goes on
// with the user's instruction.
function BranchForm({ m, session_id }: { m: Message; session_id: string }) {
  const instruction = useSignal("");
  const error = useSignal<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    try {
      const answer = await api<{ stream: StreamRecord }>(`/sessions/${enc(session_id)}/branch`, {
        method: "POST",
        body: { parent_stream_id: m.stream_id, branch_point_message_id: m.id, branch_instruction: instruction.value, start_now: true },
      });
      announce("Branch started.");
      navigate(stream_href(session_id, String(answer.stream.stream_id ?? answer.stream.id ?? "main")));
    } catch (err) {
      error.value = err instanceof ApiError ? err.detail : String(err);
    }
  };
  return (
    <details class="branch">
      <summary>Branch from here</summary>
      <form onSubmit={submit} class="instruction">
        <label>
          Instruction for the branch
          <textarea rows={2} value={instruction.value} onInput={(e) => (instruction.value = e.currentTarget.value)} />
        </label>
        {error.value && <p class="error" role="alert">{error.value}</p>}
        <button type="submit">Start branch</button>
      </form>
    </details>
  );
}

// The full text and claims are drawn only once opened: a long debate stays cheap to draw, and every
// live event re-renders only the short lines.
function FullText({ m }: { m: Message }) {
  const open = useSignal(false);
  return (
    <details onToggle={(e) => (open.value = (e.currentTarget as HTMLDetailsElement).open)}>
      <summary>Full text</summary>
      {open.value && (
        <>
          <Markdown source={m.content_full} base_level={4} />
          {m.claims.length > 0 && (
            <ul class="claims">
              {m.claims.map((c) => (
                <li key={c.id}>
                  <InlineMarkdown source={c.text} />
                  {c.speculation && <span class="badge">speculation</span>}
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </details>
  );
}

function MessageCard({ m, tail, can_branch }: { m: Message; tail?: string; can_branch: boolean }) {
  return (
    <article class="message" data-message-id={m.id} aria-label={`${m.model_name}${m.round !== null ? `, round ${m.round}` : ""}`}>
      <header>
        <strong>{m.model_name}</strong> <span class="muted">{m.role}</span>
      </header>
      {(tail || m.content_short) && <p class="tail">{tail ?? m.content_short}</p>}
      <FullText m={m} />
      {can_branch && <BranchForm m={m} session_id={m.session_id} />}
    </article>
  );
}

function Messages({ state }: { state: LiveState }) {
  const groups = group_by_round(state.messages);
  // Branches start from a finished or stopped debate, at one of its critique turns.
  const can_branch = !RUNNING_STATUSES.has(state.status) && state.status !== "unknown";
  if (groups.length === 0) return <p class="muted">No messages yet.</p>;
  return (
    <>
      {groups.map((g) => {
        const verdict = g.round !== null ? state.verdicts[g.round] : undefined;
        return (
          <section key={`${g.phase}-${g.round}`} class="round" aria-label={g.label} data-round={g.round ?? "phase1"}>
            <h3>{g.label}</h3>
            {g.items.map((m) => (
              <MessageCard key={m.id} m={m} tail={state.tails[m.id]?.text} can_branch={can_branch && m.phase === 3} />
            ))}
            {verdict && (
              <p class="verdict">
                Moderator: <strong>{verdict.verdict}</strong> {verdict.rationale}
              </p>
            )}
          </section>
        );
      })}
    </>
  );
}

function Clarification({ live, session_id }: { live: LiveSession; session_id: string }) {
  const questions = live.state.value.clarification ?? [];
  const answers = useSignal<string[]>([]);
  const busy = useSignal(false);
  const error = useSignal<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    busy.value = true;
    try {
      await api(`/sessions/${enc(session_id)}/interrupt`, {
        method: "POST",
        body: { kind: "instruction", target: "all", content: clarification_instruction(questions, answers.value), stream_id: live.stream_id },
      });
      await api(`/sessions/${enc(session_id)}/run`, { method: "POST", body: {} });
      announce("Answers sent; the debate continues.");
      await live.reload();
    } catch (err) {
      error.value = err instanceof ApiError ? err.detail : String(err);
    } finally {
      busy.value = false;
    }
  };
  return (
    <form class="panel clarification" onSubmit={submit} aria-labelledby="clarify-heading">
      <h2 id="clarify-heading">The panel asks you</h2>
      {questions.map((q, i) => (
        <label key={i}>
          {q.question} <span class="muted">({q.asked_by.join(", ")})</span>
          <textarea
            rows={2}
            value={answers.value[i] ?? ""}
            onInput={(e) => {
              const next = [...answers.value];
              next[i] = e.currentTarget.value;
              answers.value = next;
            }}
          />
        </label>
      ))}
      {error.value && <p class="error" role="alert">{error.value}</p>}
      <button type="submit" class="primary" disabled={busy.value}>
        Answer and continue
      </button>
    </form>
  );
}

function Controls({ live, session_id }: { live: LiveSession; session_id: string }) {
  const content = useSignal("");
  const target = useSignal("all");
  const error = useSignal<string | null>(null);
  const busy = useSignal(false);
  const status = live.state.value.status;
  const running = RUNNING_STATUSES.has(status);
  const seats = live.record.value?.panel_snapshot?.map((s) => s.name) ?? [];
  const is_main = live.stream_id === "main";

  // Buttons stay enabled while a request is out (disabling the focused one would drop the keyboard
  // focus); a second press meanwhile is ignored instead.
  const act = async (what: () => Promise<unknown>, done: string) => {
    if (busy.value) return;
    busy.value = true;
    error.value = null;
    try {
      await what();
      announce(done);
      await live.reload();
    } catch (err) {
      error.value = err instanceof ApiError ? err.detail : String(err);
    } finally {
      busy.value = false;
    }
  };
  const start = () => act(() => api(`/sessions/${enc(session_id)}/run`, { method: "POST", body: {} }), "Run started.");
  const stop = () =>
    act(() => api(`/sessions/${enc(session_id)}/stop`, { method: "POST", body: { stream_id: live.stream_id } }), "Run stopped.");
  const send = (e: Event) => {
    e.preventDefault();
    if (!content.value.trim()) return;
    const body = { kind: "instruction", target: target.value, content: content.value, stream_id: live.stream_id };
    void act(async () => {
      await api(`/sessions/${enc(session_id)}/interrupt`, { method: "POST", body });
      content.value = "";
    }, "Instruction sent; it reaches the seats at their next turn.");
  };

  const can_start = is_main && !running && status !== "concluded" && status !== "clarification_pause";
  return (
    <div class="panel controls">
      <div class="buttons">
        {can_start && (
          <button class="primary" onClick={start} aria-busy={busy.value}>
            {status === "briefed" ? "Start debate" : "Resume debate"}
          </button>
        )}
        {running && (
          <button onClick={stop} aria-busy={busy.value}>
            Stop
          </button>
        )}
      </div>
      {status !== "concluded" && (
        <form onSubmit={send} class="instruction">
          <label>
            Instruction to the panel
            <textarea rows={2} value={content.value} onInput={(e) => (content.value = e.currentTarget.value)} />
          </label>
          <label>
            To
            <select value={target.value} onChange={(e) => (target.value = e.currentTarget.value)}>
              <option value="all">All seats</option>
              {seats.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </label>
          <button type="submit" aria-busy={busy.value}>
            Send instruction
          </button>
        </form>
      )}
      {running && <Steering live={live} session_id={session_id} seats={seats} act={act} />}
      {error.value && <p class="error" role="alert">{error.value}</p>}
    </div>
  );
}

const MODES = ["full", "compact", "stenographic"];

// The other interrupts: dialogue mode, a seat's role, pause and resume at the next turn boundary.
function Steering({
  live,
  session_id,
  seats,
  act,
}: {
  live: LiveSession;
  session_id: string;
  seats: string[];
  act: (what: () => Promise<unknown>, done: string) => Promise<void>;
}) {
  const mode = useSignal("compact");
  const seat = useSignal(seats[0] ?? "");
  const role = useSignal("");
  const send = (body: Record<string, unknown>, done: string) =>
    act(() => api(`/sessions/${enc(session_id)}/interrupt`, { method: "POST", body: { ...body, stream_id: live.stream_id } }), done);
  return (
    <details class="steering">
      <summary>More steering</summary>
      <div class="stack">
        <div class="key-row">
          <label>
            Dialogue mode
            <select value={mode.value} onChange={(e) => (mode.value = e.currentTarget.value)}>
              {MODES.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
          </label>
          <button type="button" onClick={() => send({ kind: "mode_override", target: "all", content: mode.value }, "Mode change sent.")}>
            Change mode
          </button>
        </div>
        <div class="key-row">
          <label>
            Seat
            <select value={seat.value} onChange={(e) => (seat.value = e.currentTarget.value)}>
              {seats.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </label>
          <label>
            New role
            <input value={role.value} onInput={(e) => (role.value = e.currentTarget.value)} />
          </label>
          <button
            type="button"
            onClick={() => role.value.trim() && send({ kind: "role_reassignment", target: seat.value, content: role.value }, "Role change sent.")}
          >
            Change role
          </button>
        </div>
        <div class="buttons">
          <button type="button" onClick={() => send({ kind: "pause", target: "all" }, "Pause requested.")}>
            Pause at the next turn
          </button>
          <button type="button" onClick={() => send({ kind: "resume", target: "all" }, "Resume requested.")}>
            Resume
          </button>
        </div>
      </div>
    </details>
  );
}

function LivePanel({ live, session_id }: { live: LiveSession; session_id: string }) {
  const state = live.state.value;
  const points = score_points(state);
  const sent = user_instructions(live.interrupts.value);
  return (
    <div class="live-grid">
      <div class="main-col">
        <Controls live={live} session_id={session_id} />
        {state.status === "clarification_pause" && state.clarification && <Clarification live={live} session_id={session_id} />}
        {state.thinking.length > 0 && (
          <p class="thinking" data-testid="thinking">
            Thinking: {state.thinking.join(", ")}
          </p>
        )}
        <h2>Debate</h2>
        <Messages state={state} />
      </div>
      <aside class="side-col" aria-label="Scores and notices">
        <ScorePlot points={points} />
        {(state.deliveries.length > 0 || sent.length > 0) && (
          <section aria-labelledby="instr-heading">
            <h2 id="instr-heading">Instructions</h2>
            <ul class="deliveries" data-testid="deliveries">
              {sent.map((s, i) => (
                <li key={`s${i}`}>
                  Sent to {s.target}: {s.content}
                </li>
              ))}
              {state.deliveries.map((d, i) => (
                <li key={`d${i}`}>
                  Delivered to {d.model_name} in round {d.round}: {d.instruction_preview}
                </li>
              ))}
            </ul>
          </section>
        )}
        {state.notices.length > 0 && (
          <section aria-labelledby="notice-heading">
            <h2 id="notice-heading">Notices</h2>
            <ul class="notices">
              {state.notices.map((n) => (
                <li key={n.key} class={`notice ${n.level}`}>
                  {n.text}
                </li>
              ))}
            </ul>
          </section>
        )}
      </aside>
    </div>
  );
}

function ResultPanel({ session_id, stream_id, status }: { session_id: string; stream_id: string; status: string }) {
  const result = useSignal<ResultRecord | null>(null);
  const missing = useSignal<string | null>(null);
  const note = useSignal("");
  const error = useSignal<string | null>(null);

  useEffect(() => {
    api<ResultRecord>(`/sessions/${enc(session_id)}/streams/${enc(stream_id)}/result`)
      .then((r) => {
        result.value = r;
        missing.value = null;
      })
      .catch((e) => (missing.value = e instanceof ApiError ? e.detail : String(e)));
  }, [session_id, stream_id, status]);

  const follow_up = async (e: Event) => {
    e.preventDefault();
    try {
      const answer = await api<{ stream: StreamRecord }>(`/sessions/${enc(session_id)}/followup`, {
        method: "POST",
        body: { note: note.value, parent_stream_id: stream_id },
      });
      const id = String(answer.stream.stream_id ?? answer.stream.id ?? "main");
      announce("Follow-up started.");
      navigate(stream_href(session_id, id));
    } catch (err) {
      error.value = err instanceof ApiError ? err.detail : String(err);
    }
  };

  if (!result.value) return <p class="muted">{missing.value ?? "Loading…"}</p>;
  const out = result.value.output;
  return (
    <div class="result">
      <section aria-labelledby="synth-heading">
        <h2 id="synth-heading">Synthesis</h2>
        <p class="muted">
          By {result.value.synthesiser}; confidence {Math.round(out.confidence * 100)}%; ended by {result.value.exit_reason}
        </p>
        <Markdown source={out.recommendation} base_level={3} />
      </section>
      <section aria-labelledby="dissent-heading">
        <h2 id="dissent-heading">Dissent</h2>
        {out.dissent.length === 0 && <p class="muted">No dissent recorded.</p>}
        {out.dissent.map((d, i) => (
          <div key={i} class="dissent">
            <h3>{d.topic}</h3>
            <dl>
              {Object.entries(d.positions).map(([seat, position]) => (
                <>
                  <dt key={`t${seat}`}>{seat}</dt>
                  <dd key={`d${seat}`}>{position}</dd>
                </>
              ))}
            </dl>
          </div>
        ))}
      </section>
      <section aria-labelledby="open-heading">
        <h2 id="open-heading">Open questions</h2>
        {out.open_questions.length === 0 ? (
          <p class="muted">None.</p>
        ) : (
          <ul>
            {out.open_questions.map((q, i) => (
              <li key={i}>{q}</li>
            ))}
          </ul>
        )}
      </section>
      <section aria-labelledby="evidence-heading">
        <h2 id="evidence-heading">Evidence</h2>
        <ul>
          {out.evidence_chain.map((ev, i) => {
            const href = safe_href(ev.source);
            return (
              <li key={i}>
                {href ? (
                  <a href={href} rel="noopener noreferrer nofollow" target="_blank">
                    {ev.source}
                  </a>
                ) : (
                  ev.source
                )}
                {ev.note && <span class="muted"> — {ev.note}</span>}
              </li>
            );
          })}
        </ul>
      </section>
      <form class="panel" onSubmit={follow_up} aria-labelledby="followup-heading">
        <h2 id="followup-heading">Follow up</h2>
        <label>
          Follow-up question
          <textarea rows={2} value={note.value} onInput={(e) => (note.value = e.currentTarget.value)} />
        </label>
        {error.value && <p class="error" role="alert">{error.value}</p>}
        <button type="submit" disabled={!note.value.trim()}>
          Start follow-up
        </button>
      </form>
      <ReframeForm session_id={session_id} stream_id={stream_id} />
    </div>
  );
}

function StreamTree({ session_id, current, status }: { session_id: string; current: string; status: string }) {
  const streams = useSignal<StreamRecord[]>([]);
  useEffect(() => {
    api<StreamRecord[]>(`/sessions/${enc(session_id)}/stream-tree`)
      .then((s) => (streams.value = s))
      .catch(() => (streams.value = []));
  }, [session_id, current, status]);
  if (streams.value.length < 2) return null;
  return (
    <nav aria-label="Streams" class="streams">
      <ul>
        {streams.value.map((s) => {
          const id = String(s.stream_id ?? s.id ?? "");
          return (
            <li key={id}>
              <a href={stream_href(session_id, id)} data-route aria-current={id === current ? "page" : undefined}>
                {id === "main" ? "Main debate" : `${s.branch_reason === "followup" ? "Follow-up" : "Branch"}: ${s.branch_instruction ?? id}`}
              </a>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

export function SessionView({ id }: { id: string }) {
  const stream_id = route.value.query.get("stream") || "main";
  const asked = route.value.query.get("view");
  const view: View = VIEWS.find(([v]) => v === asked)?.[0] ?? "live";
  const live = useMemo(() => new LiveSession(id, stream_id), [id, stream_id]);
  useEffect(() => {
    live.start();
    return () => live.close();
  }, [live]);

  // Read from the current stream's connection on every render (a computed would keep the first one).
  const status = { value: live.state.value.status };
  const last = useRef<string | null>(null);
  useEffect(() => {
    if (status.value === "unknown") return;
    if (last.current !== null && last.current !== status.value) announce(status_label(status.value));
    last.current = status.value;
  }, [status.value]);

  const record = live.record.value;
  return (
    <section aria-labelledby="session-heading">
      <h1 id="session-heading">{record ? `${record.short_id ? `#${record.short_id} ` : ""}${record.title}` : "Session"}</h1>
      {live.error.value && <p class="error" role="alert">{live.error.value}</p>}
      {record && (
        <details class="brief">
          <summary>Brief</summary>
          <dl>
            <dt>Topic</dt>
            <dd>{record.topic}</dd>
            <dt>Goal</dt>
            <dd>{record.goal}</dd>
            {record.constraints && (
              <>
                <dt>Constraints</dt>
                <dd>{record.constraints}</dd>
              </>
            )}
          </dl>
        </details>
      )}
      <p>
        Status: <strong data-testid="status">{status_label(status.value)}</strong>
        {!live.connected.value && <span class="muted"> (connecting…)</span>}
      </p>
      <Stepper status={status.value} />
      <StreamTree session_id={id} current={stream_id} status={status.value} />
      <nav aria-label="Views" class="tabs">
        {VIEWS.map(([v, label]) => (
          <a key={v} href={stream_href(id, stream_id, v === "live" ? undefined : v)} data-route aria-current={view === v ? "page" : undefined}>
            {label}
          </a>
        ))}
      </nav>
      {view === "live" && <LivePanel live={live} session_id={id} />}
      {view === "result" && <ResultPanel session_id={id} stream_id={stream_id} status={status.value} />}
      {view === "documents" && <DocumentsPanel session_id={id} />}
      {view === "reports" && <ReportsPanel session_id={id} stream_id={stream_id} />}
      {view === "privacy" && <PrivacyPanel session_id={id} mandatsmodus={Boolean(record?.mandatsmodus)} />}
    </section>
  );
}
