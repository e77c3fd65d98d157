// The local session index: a SQLite cache, outside the data folder, of one row per session (so the
// session list can be ordered by recent activity without decrypting every record) and of message text
// for search (keyed word tokens, never the text). It is never authoritative: it is re-synchronised from the file store at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/identity/message.hpp"
#include "backend/session/message_terms.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

QV_DEFINE_ERROR(SessionError, Error);
// A SQLite failure (opening, schema, a statement); the text names what was being done.
QV_DEFINE_ERROR(SessionIndexError, SessionError);

// One indexed session.
struct SessionRow {
    std::string id;
    std::optional<std::string> short_id;  // null for sessions not numbered yet
    std::string title;
    std::string topic;
    std::string status;
    std::string created_at;
    std::string updated_at;
    bool mandatsmodus = false;  // mirrored so that listing needs no session file

    // {"id", "short_id", "title", "topic", "status", "created_at", "updated_at"}.
    json to_json() const;
};

// One message search hit: where the message is, so that it can be read back from the store (the index
// holds no text).
struct MessageHit {
    std::string session_id;
    std::string stream_id;
    std::string message_id;
    std::optional<int> round;  // nothing for a sealed first position, whose file is named by its seat
    std::string member;
};

// The words one session is searched for in place of the query's own (a privacy-mode session's
// placeholders standing where the query names their originals).
struct SessionQueryWords {
    std::string session_id;
    std::vector<std::string> words;
};

// Longest query text searched, in bytes, and most words of a query; longer queries are refused.
inline constexpr std::size_t MAX_SEARCH_QUERY_BYTES = 1000;
inline constexpr std::size_t MAX_SEARCH_QUERY_WORDS = 32;

// The words of a search query (message_words). Throws std::invalid_argument for a query over
// MAX_SEARCH_QUERY_BYTES or MAX_SEARCH_QUERY_WORDS words.
std::vector<std::string> search_query_words(std::string_view query);

// What a re-synchronisation did.
struct IndexSyncReport {
    int upserted = 0;                 // rows written from a (new or changed) session record
    std::vector<std::string> pruned;  // rows removed: no session.json any more, or one that cannot be read
};

// $QUORVANE_LOCAL_INDEX (a leading ~ expanded) when set and not empty; else index.db in the per-user
// application-support folder (~/Library/Application Support/quorvane-system on macOS).
std::filesystem::path default_index_path();

// Each operation opens its own connection, commits on success and closes it in every case; every
// statement binds its values. Operations throw SessionIndexError on SQLite failures.
class SessionIndex {
public:
    // Resolves the path (default_index_path() when none), creates its folder, applies the schema
    // and the column migration. A missing or deleted file is recreated empty.
    explicit SessionIndex(std::optional<std::filesystem::path> path = std::nullopt);

    const std::filesystem::path& path() const noexcept { return path_; }

    // Inserts the row from a session record, or updates every column but created_at when the id is
    // already indexed. Missing or non-text title, topic, status or timestamps are indexed as empty
    // text (updated_at falls back to created_at). Throws SessionIndexError, also for a record without
    // a text "id".
    void upsert_session(const json& record);
    std::optional<SessionRow> get_session(std::string_view session_id);
    // Most recently updated first (ties by id, newest first); at most `limit` rows (all when negative).
    std::vector<SessionRow> list_sessions(int limit = 100);
    // Every indexed short id (nulls left out), for number allocation.
    std::vector<std::string> list_short_ids();
    // Removes the session's row and its message rows; the files are not touched.
    void delete_session(std::string_view session_id);

    // Indexes one stored message (its session, stream, id, round and seat from the record) by the
    // keyed tokens of the words of its full content, replacing what the index held for it.
    void index_message(const Message& message, const SearchKey& key);
    // How many messages of the session are indexed.
    int indexed_message_count(std::string_view session_id);
    // Messages holding every word of `query` (message_words: any order, case folded), in the order
    // they were indexed, at most `limit`. Each entry of `per_session` adds the messages of its session
    // holding every one of its words (each hit once). A query without words finds nothing. Throws
    // std::invalid_argument for a query over MAX_SEARCH_QUERY_BYTES or MAX_SEARCH_QUERY_WORDS words.
    std::vector<MessageHit> search_messages(std::string_view query, const SearchKey& key, int limit = 50,
                                            const std::vector<SessionQueryWords>& per_session = {});

    // Upserts every session whose record can be read; returns how many. Rows of sessions that no
    // longer exist stay (sync_from_store prunes them).
    int reindex_from_icloud(const Persistence& store);

    // Brings the index in line with the store cheaply: only records whose file changed since they were
    // indexed (size, times, inode) are read; rows whose session.json is gone or cannot be read are
    // removed. An unchanged store costs one directory scan and a stat per session.
    IndexSyncReport sync_from_store(const Persistence& store);

    // Re-reads one session's record and upserts its row (removing the row when the record is gone or
    // unreadable). Returns the stored record, or nothing when it could not be read.
    std::optional<json> refresh_session(const Persistence& store, std::string_view session_id);

private:
    std::filesystem::path path_;
};

}  // namespace qv
