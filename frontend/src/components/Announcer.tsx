// One polite live region for the whole page: phase changes and the outcome of actions are read out
// without moving the focus.
import { signal } from "@preact/signals";

const message = signal("");

export function announce(text: string): void {
  // The same text twice in a row must still be read: clear first, then set on the next frame.
  message.value = "";
  requestAnimationFrame(() => {
    message.value = text;
  });
}

export function Announcer() {
  return (
    <div class="visually-hidden" role="status" aria-live="polite" aria-atomic="true" data-testid="announcer">
      {message.value}
    </div>
  );
}
