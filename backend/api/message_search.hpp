// Message search over every session: the stored messages go into the session index as they are
// published (and, at start-up, any the index is missing), and GET /sessions/search answers hits with
// previews read back from the encrypted store.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "backend/net/asio.hpp"
#include "backend/server/router.hpp"
#include "backend/session/message_terms.hpp"
#include "backend/session/session_index.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"

namespace qv {

// The characters of message text a hit shows.
inline constexpr std::size_t SEARCH_PREVIEW_CHARS = 200;
// Hits answered when the query names no limit, and the most it may ask for.
inline constexpr int SEARCH_DEFAULT_LIMIT = 50;
inline constexpr int SEARCH_MAX_LIMIT = 200;

class MessageSearch {
public:
    // `index_path`: the session index file; nothing for default_index_path(), resolved at each use.
    MessageSearch(asio::any_io_executor executor, Persistence store, std::optional<std::filesystem::path> index_path);

    // Queues the indexing of one message as published on a session's `main` channel (its serialised
    // form) behind the store's writes, on the store's writer thread. Never throws: a failure is
    // logged, and the start-up backfill picks the message up later.
    void on_message(std::string_view session_id, const json& message) const noexcept;

    // Indexes the stored messages of every session the index holds fewer messages of than its folder
    // has message files, one session at a time on the store's writer thread. Never throws. Searches
    // that arrive meanwhile wait for it, so they never answer from a half-filled index.
    awaitable<void> backfill();

    // GET /sessions/search?q=...&limit=...: the hits, each {"session_id", "stream_id", "message_id",
    // "preview"}, in the order the messages were indexed, every message published before the request
    // included. Throws ApiError 400 for a missing, blank, over-long or over-wordy query and a bad
    // limit, 503 when the storage key is unavailable.
    awaitable<HttpResponse> handle(HttpRequest& request) const;

private:
    // What the indexing jobs keep between messages; used by one job at a time, on the writer thread.
    struct Indexer;

    // The index file as resolved now (the writes queued for it are tracked under this path).
    std::filesystem::path index_file() const;
    // Waits until every indexing job queued so far has ended.
    awaitable<void> settle_index() const;

    Persistence store_;
    std::optional<std::filesystem::path> index_path_;
    std::shared_ptr<Indexer> indexer_;
    bool backfilled_ = false;
    // Expires never; cancelled when the backfill ends, which wakes the waiting searches.
    std::shared_ptr<asio::steady_timer> backfill_done_;
};

class App;
// Builds the application's search, taps the broker's main channel for new messages and starts the
// backfill as a background task. Returns the search for the route.
std::shared_ptr<MessageSearch> install_message_search(App& app);

}  // namespace qv
