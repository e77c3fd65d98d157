// The session list: every session, newest first, with a text and a status filter, and the search in
// every session's messages.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { api, call, type SessionRow } from "../api";
import { MessageSearch } from "../components/MessageSearch";
import { filter_sessions, short_time, status_label } from "../text";

const STATUS_CHOICES = ["briefed", "phase1", "phase3", "clarification_pause", "paused", "phase1_blocked", "concluded"];

export function SessionList({ base = "/sessions" }: { base?: string }) {
  const rows = useSignal<SessionRow[] | null>(null);
  const error = useSignal<string | null>(null);
  const query = useSignal("");
  const status = useSignal("");
  const needs_setup = useSignal(false);

  useEffect(() => {
    // Servers without the onboarding route answer 404 here, and the banner stays away.
    call("GET /settings/onboarding-status")
      .then((s) => (needs_setup.value = s.needs_keys))
      .catch(() => (needs_setup.value = false));
    api<SessionRow[]>("/sessions")
      .then((r) => (rows.value = r))
      .catch((e: Error) => (error.value = e.message));
  }, []);

  const shown = rows.value ? filter_sessions(rows.value, query.value, status.value) : [];
  return (
    <section aria-labelledby="list-heading">
      <div class="row-between">
        <h1 id="list-heading">Sessions</h1>
        <a class="button primary" href="/sessions/new" data-route>
          New session
        </a>
      </div>
      {needs_setup.value && (
        <p class="panel">
          Some API keys are still missing. <a href="/onboarding" data-route>Finish the set-up</a>
        </p>
      )}
      <div class="filters" role="search">
        <label>
          Filter
          <input type="search" value={query.value} onInput={(e) => (query.value = e.currentTarget.value)} placeholder="Title, topic, number" />
        </label>
        <label>
          Status
          <select value={status.value} onChange={(e) => (status.value = e.currentTarget.value)}>
            <option value="">Any</option>
            {STATUS_CHOICES.map((s) => (
              <option key={s} value={s}>
                {status_label(s)}
              </option>
            ))}
          </select>
        </label>
      </div>
      <MessageSearch base={base} />
      {error.value && <p class="error" role="alert">{error.value}</p>}
      {rows.value === null && !error.value && <p>Loading…</p>}
      {rows.value && (
        <p class="muted" aria-live="polite">
          {shown.length} of {rows.value.length} sessions
        </p>
      )}
      <ul class="session-list">
        {shown.map((row) => (
          <li key={row.id}>
            <a href={`${base}/${row.id}`} data-route>
              <span class="title">{row.short_id ? `#${row.short_id} ` : ""}{row.title}</span>
            </a>
            <span class={`badge status-${row.status}`}>{status_label(row.status)}</span>
            <span class="muted">{short_time(row.updated_at || row.created_at)}</span>
            <p class="topic">{row.topic}</p>
          </li>
        ))}
      </ul>
    </section>
  );
}
