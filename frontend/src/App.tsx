// The page frame: skip link, navigation, the current page, the pairing prompt when the server
// refuses this device, and the page's one polite live region.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { on_token_refused, store_token } from "./api";
import { Announcer } from "./components/Announcer";
import { lazy_view } from "./lazy";
import { SessionList } from "./pages/SessionList";
import { route } from "./router";

// The list is the first page; every other page comes with its own script when it is first shown.
const NewSession = lazy_view(() => import("./pages/NewSession").then((m) => m.NewSession));
const SessionView = lazy_view(() => import("./pages/SessionView").then((m) => m.SessionView));
const Settings = lazy_view(() => import("./pages/Settings").then((m) => m.Settings));
const Onboarding = lazy_view(() => import("./pages/Settings").then((m) => m.Onboarding));

function PairingPrompt({ onDone }: { onDone: () => void }) {
  const token = useSignal("");
  const submit = (e: Event) => {
    e.preventDefault();
    if (!token.value.trim()) return;
    store_token(token.value.trim());
    onDone();
    location.reload();
  };
  return (
    <form class="panel pairing" onSubmit={submit} aria-labelledby="pair-heading">
      <h2 id="pair-heading">Pair this device</h2>
      <p>This server needs its pairing token. Copy it from the terminal where the server runs.</p>
      <label>
        Pairing token
        <input type="password" autoComplete="off" value={token.value} onInput={(e) => (token.value = e.currentTarget.value)} />
      </label>
      <button type="submit" class="primary">
        Pair
      </button>
    </form>
  );
}

function Page() {
  const r = route.value;
  switch (r.page) {
    case "list":
      return <SessionList />;
    case "phone":
      return <SessionList base="/m/sessions" />;
    case "new":
      return <NewSession />;
    case "session":
      return <SessionView id={r.id!} />;
    case "settings":
      return <Settings />;
    case "onboarding":
      return <Onboarding />;
    default:
      return (
        <section>
          <h1>Not found</h1>
          <p>
            <a href="/sessions" data-route>
              Back to the sessions
            </a>
          </p>
        </section>
      );
  }
}

export function App() {
  const refused = useSignal(false);
  const main = useRef<HTMLElement>(null);
  useEffect(() => on_token_refused(() => (refused.value = true)), []);
  // Each new page moves the focus to its content, so keyboard and screen-reader users start there.
  const key = `${route.value.page}:${route.value.id ?? ""}`;
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    main.current?.focus();
  }, [key]);
  const phone = route.value.page === "phone" || location.pathname.startsWith("/m");
  return (
    <>
      <a class="skip" href="#content">
        Skip to content
      </a>
      <header class="top">
        <nav aria-label="Main">
          <a href={phone ? "/m" : "/sessions"} data-route class="brand">
            Quorvane
          </a>
          <a href="/sessions" data-route>
            Sessions
          </a>
          <a href="/sessions/new" data-route>
            New session
          </a>
          <a href="/settings" data-route>
            Settings
          </a>
        </nav>
      </header>
      <main id="content" ref={main} tabIndex={-1} class={phone ? "phone" : ""}>
        {refused.value && <PairingPrompt onDone={() => (refused.value = false)} />}
        <Page />
      </main>
      <Announcer />
    </>
  );
}
