// Search in the messages of every session (the server's word index): each hit links to its session
// and stream and shows the start of the message.
import { useSignal } from "@preact/signals";
import { ApiError, call, type SearchHit } from "../api";
import { announce } from "./Announcer";

export function MessageSearch({ base = "/sessions" }: { base?: string }) {
  const query = useSignal("");
  const hits = useSignal<SearchHit[] | null>(null);
  const error = useSignal("");
  const search = async (e: Event) => {
    e.preventDefault();
    error.value = "";
    try {
      hits.value = await call("GET /sessions/search", {}, { query: { q: query.value } });
      announce(`${hits.value.length} ${hits.value.length === 1 ? "message" : "messages"} found.`);
    } catch (err) {
      hits.value = null;
      error.value = err instanceof ApiError ? err.detail : String(err);
    }
  };
  return (
    <form class="message-search" role="search" aria-label="Messages" onSubmit={search}>
      <label>
        Search the messages
        <input type="search" value={query.value} onInput={(e) => (query.value = e.currentTarget.value)} placeholder="Words a message holds" />
      </label>
      <button type="submit" disabled={!query.value.trim()}>
        Search
      </button>
      {error.value && <p class="error" role="alert">{error.value}</p>}
      {hits.value?.length === 0 && <p class="muted">No message holds all these words.</p>}
      {hits.value && hits.value.length > 0 && (
        <ul class="search-hits">
          {hits.value.map((hit) => (
            <li key={`${hit.session_id}/${hit.stream_id}/${hit.message_id}`}>
              <a href={`${base}/${hit.session_id}${hit.stream_id === "main" ? "" : `?stream=${encodeURIComponent(hit.stream_id)}`}`} data-route>
                {hit.preview}
              </a>
            </li>
          ))}
        </ul>
      )}
    </form>
  );
}
