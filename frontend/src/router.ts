// The page's own router over the server's page paths; sub-views live in the query (?view=result,
// ?stream=<id>). A pairing link's token is kept and taken out of the address at once, so it does not
// stay in the history.
import { signal } from "@preact/signals";
import { store_token } from "./api";

export interface Route {
  page: "list" | "new" | "session" | "settings" | "onboarding" | "phone" | "missing";
  id?: string;
  query: URLSearchParams;
}

export function parse_route(pathname: string, search: string): Route {
  const query = new URLSearchParams(search);
  const path = pathname.replace(/^\/api(?=\/|$)/, "").replace(/\/+$/, "") || "/";
  if (path === "/" || path === "/sessions") return { page: "list", query };
  if (path === "/sessions/new") return { page: "new", query };
  if (path === "/settings") return { page: "settings", query };
  if (path === "/onboarding") return { page: "onboarding", query };
  if (path === "/m" || path.startsWith("/m/")) {
    const m = /^\/m\/sessions\/([A-Za-z0-9_-]{1,32})$/.exec(path);
    return m ? { page: "session", id: m[1], query } : { page: "phone", query };
  }
  const m = /^\/sessions\/([A-Za-z0-9_-]{1,32})$/.exec(path);
  if (m) return { page: "session", id: m[1], query };
  return { page: "missing", query };
}

// Takes a `pair` token out of the address: it is stored, then the address is replaced.
export function take_pairing_token(): void {
  const url = new URL(location.href);
  const token = url.searchParams.get("pair");
  if (token === null) return;
  if (token) store_token(token);
  url.searchParams.delete("pair");
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
}

// Set from the address when the page starts (main.tsx).
export const route = signal<Route>(parse_route("/", ""));

export function navigate(href: string, replace = false): void {
  if (replace) history.replaceState(null, "", href);
  else history.pushState(null, "", href);
  route.value = parse_route(location.pathname, location.search);
  window.scrollTo(0, 0);
}

export function start_router(): void {
  window.addEventListener("popstate", () => {
    route.value = parse_route(location.pathname, location.search);
  });
  // Same-origin links move inside the page; modified clicks and other origins keep the browser's way.
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    const a = (e.target as Element | null)?.closest?.("a");
    if (!a || a.target || a.hasAttribute("download") || !a.href) return;
    const url = new URL(a.href);
    if (url.origin !== location.origin || !a.hasAttribute("data-route")) return;
    e.preventDefault();
    navigate(url.pathname + url.search);
  });
}
