// Settings and onboarding. Each panel appears once the server answers its route; a server without
// them shows what is missing instead of failing.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { api, ApiError, call, route_answers, stored_token, type KeySaved, type KeyStatus, type KeyTestResult, type OnboardingStatus } from "../api";

function KeyPanel({ only_missing = false }: { only_missing?: boolean }) {
  const keys = useSignal<KeyStatus | null>(null);
  const values = useSignal<Record<string, string>>({});
  const results = useSignal<Record<string, string>>({});
  const load = () => call("GET /settings/keys").then((k) => (keys.value = k));
  useEffect(() => {
    void load().catch(() => (keys.value = null));
  }, []);
  if (!keys.value) return null;

  const run = async (slot: string, action: "test" | "save") => {
    const value = values.value[slot] ?? "";
    try {
      const answer: KeyTestResult | KeySaved =
        action === "test"
          ? await call("POST /settings/keys/{provider}/test", { provider: slot }, { body: { value } })
          : await call("PUT /settings/keys/{provider}", { provider: slot }, { body: { value } });
      const ok = answer.valid;
      results.value = { ...results.value, [slot]: ok ? (action === "save" ? "Saved" : "Key works") : `Refused: ${answer.error ?? "invalid"}` };
      if (action === "save") await load();
    } catch (e) {
      results.value = { ...results.value, [slot]: e instanceof ApiError ? e.detail : String(e) };
    }
  };

  const slots = Object.keys(keys.value).filter((s) => !only_missing || !keys.value![s]);
  return (
    <section aria-labelledby="keys-heading" class="panel">
      <h2 id="keys-heading">API keys</h2>
      {slots.length === 0 && <p>Every key is set.</p>}
      {slots.map((slot) => (
        <div key={slot} class="key-row">
          <label>
            {slot} {keys.value![slot] ? <span class="badge">set</span> : <span class="badge warn">not set</span>}
            <input
              type="password"
              autoComplete="off"
              value={values.value[slot] ?? ""}
              onInput={(e) => (values.value = { ...values.value, [slot]: e.currentTarget.value })}
            />
          </label>
          <button type="button" onClick={() => run(slot, "test")} disabled={!values.value[slot]}>
            Test {slot} key
          </button>
          <button type="button" onClick={() => run(slot, "save")} disabled={!values.value[slot]}>
            Save {slot} key
          </button>
          {results.value[slot] && <span role="status">{results.value[slot]}</span>}
        </div>
      ))}
    </section>
  );
}

// Pairing a phone: the link with this server's LAN address and token, and its QR code.
function PairingPanel() {
  const info = useSignal<{ url: string; lan_ip: string } | null>(null);
  useEffect(() => {
    api<{ url: string; lan_ip: string }>("/auth/pair-info")
      .then((i) => (info.value = i))
      .catch(() => (info.value = null));
  }, []);
  if (!info.value) return null;
  return (
    <section aria-labelledby="pair-heading" class="panel">
      <h2 id="pair-heading">Pair a phone</h2>
      <p>Open this link on a device in the same network ({info.value.lan_ip}):</p>
      <p>
        <code>{info.value.url}</code>
      </p>
      <img src="/api/auth/pair-qr" alt="QR code of the pairing link" width={200} height={200} />
    </section>
  );
}

// One line of the back-end log as the debug stream sends it.
interface LogLine {
  kind: string;
  line: string;
  level: string;
}

const LOG_LEVELS = ["DEBUG", "INFO", "WARN", "ERROR"];
// The page keeps the newest lines only: the stream follows the log for as long as it is open.
const MAX_LOG_LINES = 1000;

function debug_log_url(): string {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const token = stored_token();
  return `${scheme}://${location.host}/ws/_debug_log${token ? `?token=${encodeURIComponent(token)}` : ""}`;
}

// The back-end log, replayed from its end and then followed. The panel appears only once the socket
// opens: a server without the stream (or one refusing this caller) shows nothing.
function DebugLogPanel() {
  const open = useSignal(false);
  const lines = useSignal<LogLine[]>([]);
  const held = useSignal<LogLine[]>([]);
  const paused = useSignal(false);
  const min_level = useSignal("DEBUG");
  useEffect(() => {
    const socket = new WebSocket(debug_log_url());
    socket.onopen = () => (open.value = true);
    socket.onmessage = (e) => {
      let line: LogLine;
      try {
        line = JSON.parse(String(e.data)) as LogLine;
      } catch {
        return;
      }
      if (typeof line.line !== "string") return;
      if (paused.value) held.value = [...held.value, line].slice(-MAX_LOG_LINES);
      else lines.value = [...lines.value, line].slice(-MAX_LOG_LINES);
    };
    return () => socket.close();
  }, []);
  if (!open.value) return null;

  const toggle = () => {
    if (paused.value) {
      lines.value = [...lines.value, ...held.value].slice(-MAX_LOG_LINES);
      held.value = [];
    }
    paused.value = !paused.value;
  };
  const floor = LOG_LEVELS.indexOf(min_level.value);
  const shown = lines.value.filter((l) => Math.max(0, LOG_LEVELS.indexOf(l.level)) >= floor);
  return (
    <section aria-labelledby="debug-heading" class="panel">
      <h2 id="debug-heading">Debug log</h2>
      <div class="actions">
        <label>
          Lowest level shown
          <select value={min_level.value} onChange={(e) => (min_level.value = e.currentTarget.value)}>
            {LOG_LEVELS.map((level) => (
              <option key={level} value={level}>
                {level}
              </option>
            ))}
          </select>
        </label>
        <button type="button" aria-pressed={paused.value} onClick={toggle}>
          {paused.value ? `Resume (${held.value.length} new)` : "Pause"}
        </button>
      </div>
      <pre class="doc-text" tabIndex={0} aria-label="Log lines" data-testid="debug-log">
        {shown.map((l) => `${l.line}\n`).join("")}
      </pre>
    </section>
  );
}

function Unavailable({ what }: { what: string }) {
  return <p class="muted">{what} are not offered by this server yet.</p>;
}

export function Settings() {
  const has_keys = useSignal<boolean | null>(null);
  useEffect(() => {
    void route_answers("/settings/keys").then((ok) => (has_keys.value = ok));
  }, []);
  return (
    <section aria-labelledby="settings-heading">
      <h1 id="settings-heading">Settings</h1>
      {has_keys.value === null ? <p>Loading…</p> : has_keys.value ? <KeyPanel /> : <Unavailable what="Settings" />}
      <PairingPanel />
      <DebugLogPanel />
      <p>
        <a href="/docs">API description</a> (every route of this server, its parameters and answers)
      </p>
    </section>
  );
}

export function Onboarding() {
  const status = useSignal<OnboardingStatus | null | false>(null);
  useEffect(() => {
    call("GET /settings/onboarding-status")
      .then((s) => (status.value = s))
      .catch(() => (status.value = false));
  }, []);
  return (
    <section aria-labelledby="onboarding-heading">
      <h1 id="onboarding-heading">Welcome</h1>
      {status.value === null && <p>Loading…</p>}
      {status.value === false && <Unavailable what="Onboarding steps" />}
      {status.value && (
        <>
          <p>{status.value.needs_keys ? `Keys still needed: ${(status.value.missing_mandatory_keys ?? []).join(", ")}` : "Everything needed is set up."}</p>
          <KeyPanel only_missing />
          <a class="button" href="/sessions" data-route>
            Go to the sessions
          </a>
        </>
      )}
    </section>
  );
}
