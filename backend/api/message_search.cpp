// Message search: indexing as messages are published, the start-up backfill, and the search route.
#include "backend/api/message_search.hpp"

#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "backend/api/route_support.hpp"
#include "backend/engine/async_util.hpp"
#include "backend/main.hpp"
#include "backend/privacy/privacy_mapping.hpp"
#include "backend/session/message_terms.hpp"
#include "backend/session/session_index.hpp"
#include "backend/storage/write_queue.hpp"
#include "backend/util/json_fields.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

const LogChannel& search_log() {
    static const LogChannel log("api.search");
    return log;
}

// Message files of a session as the store lays them out (sealed first positions, then every stream's
// round folders), counted without reading them.
int message_file_count(const Persistence& store, std::string_view session_id) {
    int count = 0;
    std::error_code ec;
    const auto count_json = [&](const fs::path& dir) {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".json" && it->is_regular_file(ec)) ++count;
    };
    const fs::path session = store.session_dir(session_id);
    count_json(session / "phase1");
    for (fs::directory_iterator s(session / "streams", ec), end; !ec && s != end; s.increment(ec)) {
        std::error_code inner;
        for (fs::directory_iterator r(s->path() / "rounds", inner), rend; !inner && r != rend; r.increment(inner))
            if (r->path().filename().string().starts_with("round_")) count_json(r->path());
    }
    return count;
}

// The text that goes into the index. A privacy-mode session's messages are indexed only after its
// table has replaced every original it knows, so an original a seat repeated never reaches the index;
// without a readable table nothing of the session is indexed.
std::optional<Message> indexable(const Persistence& store, const json& record, Message message) {
    if (!stored_flag(record, "mandatsmodus")) return message;
    const auto mapping = store.load_privacy_mapping(message.session_id);
    if (!mapping) return message;  // no originals known: the text is what the seats wrote from placeholders
    message.content_full = privacy::apply_mapping(message.content_full, privacy::PrivacyMapping::from_dict(*mapping));
    return message;
}

// The stored message a hit names, or nothing when it is gone or unreadable.
std::optional<Message> load_hit(const Persistence& store, const MessageHit& hit) {
    try {
        if (!hit.round) return store.load_phase1_position(hit.session_id, hit.member);
        for (Message& m : store.list_round_messages(hit.session_id, hit.stream_id, *hit.round))
            if (m.id == hit.message_id) return std::move(m);
    } catch (const std::exception& e) {
        search_log().warning("Search hit {}/{}/{} cannot be read: {}", hit.session_id, hit.stream_id, hit.message_id,
                             e.what());
    }
    return std::nullopt;
}

// The query's words as one privacy-mode session's index holds them: where the words of an original
// of its table stand in the query in a row (any case), the words of its placeholder stand instead,
// longer originals first. The table is read locally; nothing leaves the machine, and neither the
// original nor its token is written anywhere.
std::vector<std::string> words_in_session(std::vector<std::string> words, const privacy::PrivacyMapping& mapping) {
    std::vector<privacy::PrivacyMapping::Pair> pairs = mapping.entities();
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [original, placeholder] : pairs) {
        const std::vector<std::string> needle = message_words(original);
        if (needle.empty()) continue;
        const auto at = std::search(words.begin(), words.end(), needle.begin(), needle.end());
        if (at == words.end()) continue;
        const auto after = words.erase(at, at + static_cast<std::ptrdiff_t>(needle.size()));
        const std::vector<std::string> replacement = message_words(placeholder);
        words.insert(after, replacement.begin(), replacement.end());
    }
    // The index matches a message on every distinct word.
    std::vector<std::string> distinct;
    for (std::string& w : words)
        if (std::find(distinct.begin(), distinct.end(), w) == distinct.end()) distinct.push_back(std::move(w));
    return distinct;
}

// For each privacy-mode session whose table names an original the query holds, the words its index
// is searched for instead. A table that cannot be read leaves its session to the plain query.
std::vector<SessionQueryWords> privacy_session_words(const Persistence& store, const std::vector<std::string>& words) {
    std::vector<SessionQueryWords> out;
    for (const std::string& id : store.list_session_ids()) {
        try {
            // Only privacy-mode sessions keep a table; for the others this is one missing file.
            const auto stored = store.load_privacy_mapping(id);
            if (!stored) continue;
            std::vector<std::string> mapped = words_in_session(words, privacy::PrivacyMapping::from_dict(*stored));
            if (mapped != words) out.push_back({id, std::move(mapped)});
        } catch (const std::exception& e) {
            search_log().warning("Placeholder table of session {} not used for search: {}", id, e.what());
        }
    }
    return out;
}

}  // namespace

// The index is a cache of the store, written on the store's writer thread behind the store's own
// writes: a message's record, its session and its placeholder table are on disk before its indexing
// job reads them, and the loop spends none of its time on SQLite or the keyed terms.
struct MessageSearch::Indexer {
    Persistence store;
    std::optional<fs::path> index_path;
    std::unique_ptr<SessionIndex> index;
    std::optional<SearchKey> key;

    // The index file, opened (its schema applied) once rather than for every message; opened again
    // when the resolved path changes or after a failure. Throws as SessionIndex's constructor.
    SessionIndex& open_index() {
        fs::path path = index_path ? *index_path : default_index_path();
        if (!index || index->path() != path) index = std::make_unique<SessionIndex>(std::move(path));
        return *index;
    }

    // The key of the index's terms, derived once. Throws as message_search_key.
    const SearchKey& search_key() {
        if (!key) key = message_search_key(store.icloud_dir());
        return *key;
    }

    void index_message(const std::string& session_id, const json& event) noexcept {
        try {
            const Message message = Message::from_dict(event);
            if (message.session_id != session_id) return;
            const json record = store.load_session(session_id);
            if (auto text = indexable(store, record, message)) open_index().index_message(*text, search_key());
        } catch (const std::exception& e) {
            index.reset();  // a file removed or replaced meanwhile gets its schema again on the next message
            search_log().warning("Message of session {} not indexed for search: {}", session_id, e.what());
        }
    }

    // Indexes the stored messages of one session unless the index already holds as many as its folder
    // has. Returns whether it indexed. Throws on a session that cannot be read.
    bool backfill_session(const std::string& id) {
        SessionIndex& index_file = open_index();
        if (index_file.indexed_message_count(id) >= message_file_count(store, id)) return false;
        const json record = store.load_session(id);
        std::vector<Message> messages = store.list_phase1_positions(id);
        for (const std::string& stream : store.list_stream_ids(id))
            for (int round : store.list_rounds(id, stream))
                for (Message& m : store.list_round_messages(id, stream, round)) messages.push_back(std::move(m));
        for (Message& m : messages)
            if (auto text = indexable(store, record, std::move(m))) index_file.index_message(*text, search_key());
        return true;
    }
};

MessageSearch::MessageSearch(asio::any_io_executor executor, Persistence store, std::optional<fs::path> index_path)
    : store_(store),
      index_path_(index_path),
      indexer_(std::make_shared<Indexer>(Indexer{std::move(store), std::move(index_path), nullptr, std::nullopt})),
      backfill_done_(std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max())) {}

fs::path MessageSearch::index_file() const { return index_path_ ? *index_path_ : default_index_path(); }

void MessageSearch::on_message(std::string_view session_id, const json& event) const noexcept {
    try {
        auto job = [indexer = indexer_, id = std::string(session_id), event] { indexer->index_message(id, event); };
        WriteQueue::shared().submit(index_file(), std::move(job), nullptr);
    } catch (const std::exception& e) {
        search_log().warning("Message of session {} not indexed for search: {}", session_id, e.what());
    }
}

awaitable<void> MessageSearch::settle_index() const {
    // The writer runs its jobs in the order they were queued: once this one has run, so has every
    // indexing job before it.
    auto queue = [target = index_file()](Persistence::WriteDone done) {
        WriteQueue::shared().submit(target, [] {}, std::move(done));
    };
    co_await await_store_write(std::move(queue));
}

awaitable<void> MessageSearch::backfill() {
    // However the backfill ends (done, failed, cancelled at shutdown), waiting searches go on.
    struct Done {
        MessageSearch& self;
        ~Done() {
            self.backfilled_ = true;
            self.backfill_done_->cancel();
        }
    } done{*this};
    std::vector<std::string> session_ids;
    try {
        session_ids = store_.list_session_ids();
    } catch (const std::exception& e) {
        search_log().warning("Search backfill cannot list the sessions: {}", e.what());
        co_return;
    }
    auto indexed = std::make_shared<int>(0);
    for (const std::string& id : session_ids) {
        // One session per job: requests, runs and store writes go between them.
        auto job = [indexer = indexer_, id, indexed] {
            try {
                if (indexer->backfill_session(id)) ++*indexed;
            } catch (const std::exception& e) {
                indexer->index.reset();
                search_log().warning("Search backfill skipped session {}: {}", id, e.what());
            }
        };
        auto queue = [target = index_file(), job = std::move(job)](Persistence::WriteDone done) {
            WriteQueue::shared().submit(target, job, std::move(done));
        };
        co_await await_store_write(std::move(queue));
    }
    if (*indexed > 0) search_log().info("Indexed the messages of {} session(s) for search", *indexed);
}

awaitable<HttpResponse> MessageSearch::handle(HttpRequest& request) const {
    const std::string query = request.query_param("q").value_or("");
    if (text::trim(query).empty()) throw ApiError(400, "Missing query: pass ?q=<words>");
    const std::int64_t limit = query_int(request, "limit", SEARCH_DEFAULT_LIMIT);
    if (limit < 1 || limit > SEARCH_MAX_LIMIT)
        throw ApiError(400, fmt::format("limit must be 1-{}, got {}", SEARCH_MAX_LIMIT, limit));
    if (!backfilled_) {
        boost::system::error_code ignored;
        co_await backfill_done_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_await settle_index();
    std::vector<std::string> words;
    try {
        words = search_query_words(query);
    } catch (const std::invalid_argument& e) {
        throw ApiError(400, e.what());
    }
    // Without sessions there is nothing to find, and no reason to create the storage key.
    if (store_.list_session_ids().empty()) co_return json_response(json::array());
    SearchKey key;
    try {
        key = message_search_key(store_.icloud_dir());
    } catch (const std::exception& e) {
        throw ApiError(503, fmt::format("Search is unavailable: {}", e.what()));
    }
    std::vector<MessageHit> hits;
    try {
        SessionIndex index(index_path_);
        hits = index.search_messages(query, key, static_cast<int>(limit), privacy_session_words(store_, words));
    } catch (const std::invalid_argument& e) {
        throw ApiError(400, e.what());
    }
    json answer = json::array();
    for (const MessageHit& hit : hits) {
        const auto message = load_hit(store_, hit);
        if (!message) continue;  // deleted since it was indexed; the next backfill forgets nothing it needs
        answer.push_back(json{{"session_id", hit.session_id},
                              {"stream_id", hit.stream_id},
                              {"message_id", hit.message_id},
                              {"preview", std::string(text::utf8_prefix(message->content_full, SEARCH_PREVIEW_CHARS))}});
    }
    co_return json_response(answer);
}

std::shared_ptr<MessageSearch> install_message_search(App& app) {
    auto search = std::make_shared<MessageSearch>(app.io_context().get_executor(), *app.state().store, std::nullopt);
    app.state().broker->observe_main(
        [search](std::string_view session_id, const json& event) { search->on_message(session_id, event); });
    // The task holds the search alive for as long as it runs.
    app.tasks().spawn([](std::shared_ptr<MessageSearch> s) -> awaitable<void> { co_await s->backfill(); }(search),
                      "message search backfill");
    return search;
}

}  // namespace qv
