// The session's side views: its documents (upload, read, delete), its reports (Markdown transcript,
// executive report, audit trail, the members' personalities), the reworded result and, for privacy-mode sessions, the placeholder table and a preview
// of what the pseudonymiser makes of a text. Each is one sub-view of the session page (?view=...).
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { ApiError, call, download, upload, type AuditTrail, type DocumentRow, type DocumentUploaded, type PrivacyMapping, type PrivacyPreview } from "../api";
import type { ExecutiveReport, ReframeRequest, ReframeResult } from "../api.gen";
import { announce } from "../components/Announcer";
import { Markdown } from "../components/Markdown";
import { short_time } from "../text";

const message_of = (e: unknown) => (e instanceof ApiError ? e.detail : String(e));

function DocumentText({ session_id, doc }: { session_id: string; doc: DocumentRow }) {
  const text = useSignal<{ text: string; digest: string } | null>(null);
  const error = useSignal("");
  const load = (e: Event) => {
    if (!(e.currentTarget as HTMLDetailsElement).open || text.value) return;
    call("GET /sessions/{session_id}/documents/{doc_id}/text", { session_id, doc_id: doc.id })
      .then((t) => (text.value = t))
      .catch((err) => (error.value = message_of(err)));
  };
  return (
    <details onToggle={load}>
      <summary>Text and digest of {doc.name}</summary>
      {error.value && <p class="error">{error.value}</p>}
      {text.value && (
        <>
          <h4>Digest</h4>
          <Markdown source={text.value.digest} base_level={5} />
          <h4>Text</h4>
          <pre class="doc-text">{text.value.text}</pre>
        </>
      )}
    </details>
  );
}

export function DocumentsPanel({ session_id }: { session_id: string }) {
  const docs = useSignal<DocumentRow[] | null>(null);
  const error = useSignal("");
  const busy = useSignal(false);
  const mode = useSignal("auto");
  const file = useSignal<File | null>(null);
  const reload = () =>
    call("GET /sessions/{session_id}/documents", { session_id })
      .then((d) => (docs.value = d))
      .catch((e) => (error.value = message_of(e)));
  useEffect(() => {
    reload();
  }, [session_id]);

  const send = async (e: Event) => {
    e.preventDefault();
    if (!file.value) return;
    busy.value = true;
    error.value = "";
    try {
      const stored = await upload<DocumentUploaded>(`/sessions/${encodeURIComponent(session_id)}/documents?mode=${mode.value}`, file.value);
      announce(`${stored.name} added: ${stored.char_count} characters${stored.pseudonymized ? ", pseudonymised" : ""}.`);
      (e.target as HTMLFormElement).reset();
      file.value = null;
      await reload();
    } catch (err) {
      error.value = message_of(err);
    } finally {
      busy.value = false;
    }
  };
  const remove = async (doc: DocumentRow) => {
    if (!confirm(`Delete ${doc.name}?`)) return;
    try {
      await call("DELETE /sessions/{session_id}/documents/{doc_id}", { session_id, doc_id: doc.id });
      announce(`${doc.name} deleted.`);
      await reload();
    } catch (err) {
      error.value = message_of(err);
    }
  };

  return (
    <section aria-labelledby="docs-heading">
      <h2 id="docs-heading">Documents</h2>
      <form class="panel" onSubmit={send} aria-label="Add a document">
        <label>
          Document (PDF, text, Word, image; at most 25 MB)
          <input type="file" required onChange={(e) => (file.value = e.currentTarget.files?.[0] ?? null)} />
        </label>
        <label>
          Pseudonymisation
          <select value={mode.value} onChange={(e) => (mode.value = e.currentTarget.value)}>
            <option value="auto">As the session says</option>
            <option value="pseudonymize">Always</option>
            <option value="raw">Never (not in privacy mode)</option>
          </select>
        </label>
        <button type="submit" class="primary" disabled={busy.value || !file.value}>
          {busy.value ? "Adding…" : "Add document"}
        </button>
      </form>
      {error.value && <p class="error" role="alert">{error.value}</p>}
      {docs.value === null && !error.value && <p>Loading…</p>}
      {docs.value?.length === 0 && <p class="muted">No documents yet.</p>}
      <ul class="documents">
        {docs.value?.map((doc) => (
          <li key={doc.id} class="panel" data-doc-id={doc.id}>
            <div class="row-between">
              <strong>{doc.name}</strong>
              <span class="muted">
                {doc.mime}, {doc.char_count} characters, {doc.chunk_count} chunks
              </span>
              <button type="button" onClick={() => remove(doc)} aria-label={`Delete ${doc.name}`}>
                Delete
              </button>
            </div>
            <DocumentText session_id={session_id} doc={doc} />
          </li>
        ))}
      </ul>
    </section>
  );
}

export function ReportsPanel({ session_id, stream_id }: { session_id: string; stream_id: string }) {
  const report = useSignal<ExecutiveReport | null>(null);
  const audit = useSignal<AuditTrail | null>(null);
  const error = useSignal("");

  const export_markdown = async () => {
    try {
      const { text, file_name } = await download(
        `/sessions/${encodeURIComponent(session_id)}/export/markdown?stream_id=${encodeURIComponent(stream_id)}`,
      );
      const url = URL.createObjectURL(new Blob([text], { type: "text/markdown" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = file_name;
      a.click();
      setTimeout(() => URL.revokeObjectURL(url), 0);
      announce(`Saved ${file_name}.`);
    } catch (err) {
      error.value = message_of(err);
    }
  };
  const load_report = async () => {
    try {
      report.value = await call("GET /sessions/{session_id}/insights/executive-report", { session_id }, { query: { stream_id } });
      announce("Executive report ready.");
    } catch (err) {
      error.value = message_of(err);
    }
  };
  const load_audit = async () => {
    try {
      audit.value = await call("GET /sessions/{session_id}/audit", { session_id });
    } catch (err) {
      error.value = message_of(err);
    }
  };

  return (
    <section aria-labelledby="reports-heading">
      <h2 id="reports-heading">Reports</h2>
      <div class="actions">
        <button type="button" onClick={export_markdown}>
          Download transcript (Markdown)
        </button>
        <button type="button" onClick={load_report}>
          Show executive report
        </button>
        <button type="button" onClick={load_audit}>
          Show audit trail
        </button>
      </div>
      {error.value && <p class="error" role="alert">{error.value}</p>}
      {report.value && (
        <article class="panel" aria-labelledby="report-heading">
          <h3 id="report-heading">Executive report</h3>
          <Markdown source={report.value.markdown} base_level={4} />
        </article>
      )}
      {audit.value && (
        <article class="panel" aria-labelledby="audit-heading">
          <h3 id="audit-heading">Audit trail</h3>
          <p data-testid="audit-chain">
            {audit.value.entry_count} entries;{" "}
            {audit.value.chain_ok ? "the chain is intact." : `the chain is broken (${audit.value.chain_issues.length} issues).`}
          </p>
          <table>
            <caption class="visually-hidden">Audit entries</caption>
            <thead>
              <tr>
                <th scope="col">When</th>
                <th scope="col">Event</th>
                <th scope="col">By</th>
              </tr>
            </thead>
            <tbody>
              {audit.value.entries.map((entry) => (
                <tr key={entry.hash}>
                  <td>{short_time(entry.ts)}</td>
                  <td>{entry.event_type}</td>
                  <td>{entry.actor}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </article>
      )}
      <PersonalitiesPanel session_id={session_id} stream_id={stream_id} />
    </section>
  );
}

export function PrivacyPanel({ session_id, mandatsmodus }: { session_id: string; mandatsmodus: boolean }) {
  const mapping = useSignal<PrivacyMapping | null>(null);
  const error = useSignal("");
  const text = useSignal("");
  const preview = useSignal<PrivacyPreview | null>(null);
  const busy = useSignal(false);
  useEffect(() => {
    if (!mandatsmodus) return;
    call("GET /sessions/{session_id}/privacy/mapping", { session_id })
      .then((m) => (mapping.value = m))
      .catch((e) => (error.value = message_of(e)));
  }, [session_id, mandatsmodus]);

  const run_preview = async (e: Event) => {
    e.preventDefault();
    busy.value = true;
    error.value = "";
    try {
      preview.value = await call("POST /privacy/preview", {}, { body: { text: text.value, session_id } });
      announce(`${preview.value.new_entities.length} new placeholders.`);
    } catch (err) {
      error.value = message_of(err);
    } finally {
      busy.value = false;
    }
  };

  const entities = Object.entries(mapping.value?.entities ?? {});
  return (
    <section aria-labelledby="privacy-heading">
      <h2 id="privacy-heading">Privacy</h2>
      {!mandatsmodus && <p>This session does not run in privacy mode (Mandatsmodus): its texts are sent as written.</p>}
      {mandatsmodus && (
        <article class="panel" aria-labelledby="mapping-heading">
          <h3 id="mapping-heading">Placeholders</h3>
          {entities.length === 0 ? (
            <p class="muted">No names or numbers have been replaced yet.</p>
          ) : (
            <table>
              <caption class="visually-hidden">Originals and their placeholders</caption>
              <thead>
                <tr>
                  <th scope="col">Placeholder</th>
                  <th scope="col">Original (stays on this computer)</th>
                </tr>
              </thead>
              <tbody>
                {entities.map(([original, placeholder]) => (
                  <tr key={placeholder}>
                    <td>
                      <code>{placeholder}</code>
                    </td>
                    <td>{original}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </article>
      )}
      <form class="panel" onSubmit={run_preview} aria-labelledby="preview-heading">
        <h3 id="preview-heading">Preview the pseudonymisation</h3>
        <label>
          Text to check (nothing is stored)
          <textarea rows={4} value={text.value} onInput={(e) => (text.value = e.currentTarget.value)} />
        </label>
        <button type="submit" disabled={busy.value || !text.value.trim()}>
          {busy.value ? "Checking…" : "Preview"}
        </button>
        {preview.value && (
          <div>
            <h4>As the panel would see it</h4>
            <pre class="doc-text">{preview.value.sanitized_text}</pre>
          </div>
        )}
      </form>
      {error.value && <p class="error" role="alert">{error.value}</p>}
    </section>
  );
}

// One judged or counted trait of a seat, as the personality analysis writes it.
interface Trait {
  score: number;
  label: string;
  evidence?: string | null;
}
interface MemberProfile {
  name: string;
  role?: string;
  provider?: string;
  model?: string;
  summary?: string;
  next_session_hint?: string | null;
  [trait: string]: unknown;
}

const TRAITS: [string, string][] = [
  ["strictness", "Strictness"],
  ["conciliatoriness", "Conciliatoriness"],
  ["clarity", "Clarity"],
  ["sourcing", "Sourcing"],
  ["open_mindedness", "Open-mindedness"],
];

function as_trait(value: unknown): Trait | null {
  if (!value || typeof value !== "object") return null;
  const t = value as Partial<Trait>;
  return typeof t.score === "number" && typeof t.label === "string" ? (t as Trait) : null;
}

// The analysis is cached per stream: the first click reads the cache (or analyses once), refresh
// asks for a new analysis of the same transcript.
export function PersonalitiesPanel({ session_id, stream_id }: { session_id: string; stream_id: string }) {
  const members = useSignal<MemberProfile[] | null>(null);
  const generated = useSignal("");
  const error = useSignal("");
  const busy = useSignal(false);

  const load = async (refresh: boolean) => {
    busy.value = true;
    error.value = "";
    try {
      const profile = await call(
        "GET /sessions/{session_id}/insights/personalities",
        { session_id },
        { query: { stream_id, refresh: refresh || undefined } },
      );
      members.value = Array.isArray(profile.members) ? (profile.members as MemberProfile[]) : [];
      generated.value = typeof profile.generated_at === "string" ? profile.generated_at : "";
      announce(`Personalities of ${members.value.length} members ready.`);
    } catch (err) {
      error.value = message_of(err);
    } finally {
      busy.value = false;
    }
  };

  return (
    <section aria-labelledby="personalities-heading" class="panel">
      <h3 id="personalities-heading">Personalities</h3>
      <div class="actions">
        {members.value === null ? (
          <button type="button" onClick={() => load(false)} disabled={busy.value}>
            {busy.value ? "Analysing…" : "Show personalities"}
          </button>
        ) : (
          <button type="button" onClick={() => load(true)} disabled={busy.value}>
            {busy.value ? "Analysing…" : "Analyse personalities again"}
          </button>
        )}
      </div>
      {error.value && <p class="error" role="alert">{error.value}</p>}
      {generated.value && <p class="muted">Analysed {short_time(generated.value)}.</p>}
      {members.value?.length === 0 && <p class="muted">No member to describe.</p>}
      {members.value?.map((m, i) => (
        <article key={`${m.name}-${i}`} class="personality" aria-labelledby={`personality-${i}`}>
          <h4 id={`personality-${i}`}>
            {m.name}
            {m.role ? ` (${m.role})` : ""}
          </h4>
          {m.model && <p class="muted">{[m.provider, m.model].filter(Boolean).join(" / ")}</p>}
          <table>
            <caption class="visually-hidden">Traits of {m.name}</caption>
            <thead>
              <tr>
                <th scope="col">Trait</th>
                <th scope="col">Score (0–100)</th>
                <th scope="col">Label</th>
              </tr>
            </thead>
            <tbody>
              {TRAITS.map(([key, name]) => {
                const trait = as_trait(m[key]);
                if (!trait) return null;
                return (
                  <tr key={key}>
                    <th scope="row">{name}</th>
                    <td>{trait.score}</td>
                    <td title={trait.evidence ?? undefined}>{trait.label}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          {m.summary && <p>Summary: {m.summary}</p>}
          {m.next_session_hint && <p>Hint for the next session: {m.next_session_hint}</p>}
        </article>
      ))}
    </section>
  );
}

const REFRAME_STYLES: [ReframeRequest["style"], string][] = [
  ["simple", "In simpler words"],
  ["bullets", "As bullet points"],
  ["explain_jargon", "Jargon explained"],
  ["translate", "Translated"],
  ["custom", "Answer my question"],
];

// The result reworded for a reader; the answer is model text, so it goes through the Markdown
// renderer that never parses HTML.
export function ReframeForm({ session_id, stream_id }: { session_id: string; stream_id: string }) {
  const style = useSignal<ReframeRequest["style"]>("simple");
  const question = useSignal("");
  const language = useSignal<"" | "de" | "en">("");
  const answer = useSignal<ReframeResult | null>(null);
  const error = useSignal("");
  const busy = useSignal(false);
  // The server insists on a language for a translation and on a question for "custom".
  const incomplete = (style.value === "translate" && !language.value) || (style.value === "custom" && !question.value.trim());

  const send = async (e: Event) => {
    e.preventDefault();
    busy.value = true;
    error.value = "";
    try {
      const body: ReframeRequest = { style: style.value, target_language: language.value || null };
      if (question.value.trim()) body.user_prompt = question.value.trim();
      answer.value = await call("POST /sessions/{session_id}/streams/{stream_id}/reframe", { session_id, stream_id }, { body });
      announce("Reworded result ready.");
    } catch (err) {
      answer.value = null;
      error.value = message_of(err);
    } finally {
      busy.value = false;
    }
  };

  return (
    <form class="panel" onSubmit={send} aria-labelledby="reframe-heading">
      <h2 id="reframe-heading">Reframe</h2>
      <label>
        Style
        <select value={style.value} onChange={(e) => (style.value = e.currentTarget.value as ReframeRequest["style"])}>
          {REFRAME_STYLES.map(([value, name]) => (
            <option key={value} value={value}>
              {name}
            </option>
          ))}
        </select>
      </label>
      <label>
        Your question (for "Answer my question")
        <textarea rows={2} maxLength={2000} value={question.value} onInput={(e) => (question.value = e.currentTarget.value)} />
      </label>
      <label>
        Language
        <select value={language.value} onChange={(e) => (language.value = e.currentTarget.value as "" | "de" | "en")}>
          <option value="">As the result</option>
          <option value="en">English</option>
          <option value="de">German</option>
        </select>
      </label>
      <button type="submit" disabled={busy.value || incomplete}>
        {busy.value ? "Rewording…" : "Reframe the result"}
      </button>
      {error.value && <p class="error" role="alert">{error.value}</p>}
      {answer.value && (
        <article aria-labelledby="reframed-heading" data-testid="reframed">
          <h3 id="reframed-heading">Reworded result</h3>
          <p class="muted">By {answer.value.model_name}</p>
          <Markdown source={answer.value.text} base_level={4} />
        </article>
      )}
    </form>
  );
}
