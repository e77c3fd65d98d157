// A new session: topic, goal and constraints, the panel's size and modes, and the cost estimate when
// the server offers one. Creating it opens its live view, where the run is started.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { api, ApiError, call, type DirectivePreset, type RolePreset, type SessionRecord } from "../api";
import { navigate } from "../router";

// Presets grouped by category, in the order the server lists them.
function by_category<T extends { category: string }>(items: T[]): [string, T[]][] {
  const groups = new Map<string, T[]>();
  for (const item of items) groups.set(item.category, [...(groups.get(item.category) ?? []), item]);
  return [...groups.entries()];
}

interface CostPreview {
  panel_size: number;
  max_rounds: number;
  estimate: unknown;
}

function estimate_text(estimate: unknown): string {
  if (estimate && typeof estimate === "object") {
    const e = estimate as Record<string, unknown>;
    for (const key of ["total_usd", "usd", "total", "expected_usd"])
      if (typeof e[key] === "number") return `about $${(e[key] as number).toFixed(2)}`;
  }
  return typeof estimate === "number" ? `about $${estimate.toFixed(2)}` : "";
}

export function NewSession() {
  const title = useSignal("");
  const topic = useSignal("");
  const goal = useSignal("");
  const constraints = useSignal("");
  const copies = useSignal(1);
  const fast = useSignal(false);
  const tools = useSignal(false);
  const cost = useSignal<CostPreview | null>(null);
  const error = useSignal<string | null>(null);
  const busy = useSignal(false);
  // Role and directive presets, when the server offers them.
  const roles = useSignal<RolePreset[]>([]);
  const directives = useSignal<DirectivePreset[]>([]);
  const seat_roles = useSignal<string[]>([]);
  const chosen_directives = useSignal<string[]>([]);

  useEffect(() => {
    call("GET /presets/roles")
      .then((r) => (roles.value = r))
      .catch(() => (roles.value = []));
    call("GET /presets/directives")
      .then((d) => (directives.value = d))
      .catch(() => (directives.value = []));
  }, []);

  useEffect(() => {
    api<CostPreview>(`/sessions/cost-preview?copies_per_provider=${copies.value}`)
      .then((c) => (cost.value = c))
      .catch(() => (cost.value = null));
  }, [copies.value]);

  const submit = async (e: Event) => {
    e.preventDefault();
    busy.value = true;
    error.value = null;
    try {
      const t = title.value.trim() || topic.value.trim().slice(0, 80);
      const record = await api<SessionRecord>("/sessions", {
        method: "POST",
        body: {
          title: t,
          topic: topic.value,
          goal: goal.value,
          constraints: constraints.value.trim() ? constraints.value : null,
          copies_per_provider: copies.value,
          fast_mode: fast.value,
          enable_tools: tools.value,
          role_preset_ids: seat_roles.value.some(Boolean) ? seat_roles.value : [],
          directive_preset_ids: chosen_directives.value,
        },
      });
      navigate(`/sessions/${record.id}`);
    } catch (err) {
      error.value = err instanceof ApiError ? err.detail : String(err);
    } finally {
      busy.value = false;
    }
  };

  return (
    <section aria-labelledby="new-heading">
      <h1 id="new-heading">New session</h1>
      <form onSubmit={submit} class="stack">
        <label>
          Topic <span class="required">(required)</span>
          <textarea required rows={3} value={topic.value} onInput={(e) => (topic.value = e.currentTarget.value)} />
        </label>
        <label>
          Goal <span class="required">(required)</span>
          <textarea required rows={2} value={goal.value} onInput={(e) => (goal.value = e.currentTarget.value)} />
        </label>
        <label>
          Constraints
          <textarea rows={2} value={constraints.value} onInput={(e) => (constraints.value = e.currentTarget.value)} />
        </label>
        <label>
          Title
          <input value={title.value} onInput={(e) => (title.value = e.currentTarget.value)} placeholder="Taken from the topic when empty" />
        </label>
        <fieldset>
          <legend>Panel</legend>
          <label>
            Seats per vendor
            <select value={String(copies.value)} onChange={(e) => (copies.value = Number(e.currentTarget.value))}>
              {[1, 2, 3, 4, 5].map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
          <label class="check">
            <input type="checkbox" checked={fast.value} onChange={(e) => (fast.value = e.currentTarget.checked)} />
            Fast mode (smaller models)
          </label>
          <label class="check">
            <input type="checkbox" checked={tools.value} onChange={(e) => (tools.value = e.currentTarget.checked)} />
            Let the seats use tools (web search, documents)
          </label>
          {cost.value && roles.value.length > 0 && (
            <fieldset>
              <legend>Roles</legend>
              {Array.from({ length: Math.max(1, Math.round(cost.value.panel_size / copies.value)) }, (_, i) => (
                <label key={i}>
                  Role of seat {i + 1}
                  <select
                    value={seat_roles.value[i] ?? ""}
                    onChange={(e) => {
                      const next = [...seat_roles.value];
                      next[i] = e.currentTarget.value;
                      seat_roles.value = next;
                    }}
                  >
                    <option value="">As configured</option>
                    {by_category(roles.value).map(([category, presets]) => (
                      <optgroup key={category} label={category}>
                        {presets.map((p) => (
                          <option key={p.id} value={p.id}>
                            {p.display_name}
                          </option>
                        ))}
                      </optgroup>
                    ))}
                  </select>
                </label>
              ))}
            </fieldset>
          )}
          {directives.value.length > 0 && (
            <fieldset>
              <legend>Directives for the whole panel</legend>
              {directives.value.map((d) => (
                <label key={d.id} class="check">
                  <input
                    type="checkbox"
                    checked={chosen_directives.value.includes(d.id)}
                    onChange={(e) => {
                      const on = e.currentTarget.checked;
                      chosen_directives.value = on
                        ? [...chosen_directives.value, d.id]
                        : chosen_directives.value.filter((x) => x !== d.id);
                    }}
                  />
                  {d.label} <span class="muted">— {d.short_description}</span>
                </label>
              ))}
            </fieldset>
          )}
          {cost.value && (
            <p class="muted" data-testid="cost">
              {cost.value.panel_size} seats, up to {cost.value.max_rounds} rounds {estimate_text(cost.value.estimate)}
            </p>
          )}
        </fieldset>
        {error.value && <p class="error" role="alert">{error.value}</p>}
        <div>
          <button type="submit" class="primary" disabled={busy.value}>
            Create session
          </button>
        </div>
      </form>
    </section>
  );
}
