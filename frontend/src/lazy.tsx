// Views loaded when first shown: the first page's script stays small, and a view's code is compiled,
// run and drawn in tasks of their own instead of one long task at start-up.
import { signal } from "@preact/signals";
import type { ComponentType } from "preact";

// A component that shows `fallback` until `load` has brought the real one, then draws that one. The
// load starts at the first draw; a failed load says so (a reload tries again).
export function lazy_view<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const loaded = signal<ComponentType<P> | null>(null);
  const failed = signal<string | null>(null);
  let started = false;
  return function LazyView(props: P) {
    if (!started) {
      started = true;
      load()
        .then((c) => (loaded.value = c))
        .catch((e) => (failed.value = e instanceof Error ? e.message : String(e)));
    }
    const View = loaded.value;
    if (View) return <View {...props} />;
    if (failed.value) return <p class="error" role="alert">This view could not be loaded: {failed.value}</p>;
    return <p class="muted">Loading…</p>;
  };
}
