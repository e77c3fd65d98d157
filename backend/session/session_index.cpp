// The session index on SQLite: schema and migration, rows from session records, message search, and
// the full and the incremental re-synchronisation from the file store.
#include "backend/session/session_index.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <unordered_map>

#include "backend/util/json_fields.hpp"
#include "backend/session/sqlite.hpp"
#include "backend/util/env.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

const LogChannel& index_log() {
    static const LogChannel log("session.index");
    return log;
}

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    short_id TEXT,
    title TEXT NOT NULL,
    topic TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sessions_updated_at ON sessions(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);
CREATE TABLE IF NOT EXISTS indexed_messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    round INTEGER,
    member TEXT NOT NULL,
    UNIQUE (session_id, stream_id, message_id)
);
CREATE TABLE IF NOT EXISTS message_terms (
    term TEXT NOT NULL,
    session_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    PRIMARY KEY (term, session_id, stream_id, message_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_message_terms_session ON message_terms(session_id, stream_id, message_id);
)sql";

// An index written by an earlier version kept message text in clear in this table: it goes, and the
// file is rewritten so that the text does not linger in free pages.
constexpr const char* CLEAR_TEXT_TABLE = "messages_fts";

// Columns added after the first schema, with the statement that adds each to an older file.
// `mandatsmodus` lets the list answer without opening session files; `record_stamp` (size, times and
// inode of session.json when the row was written) lets a re-sync skip records that did not change.
struct AddedColumn {
    const char* name;
    const char* add_sql;
};
constexpr AddedColumn ADDED_COLUMNS[] = {
    {"short_id", "ALTER TABLE sessions ADD COLUMN short_id TEXT"},
    {"mandatsmodus", "ALTER TABLE sessions ADD COLUMN mandatsmodus INTEGER NOT NULL DEFAULT 0"},
    {"record_stamp", "ALTER TABLE sessions ADD COLUMN record_stamp TEXT"},
};

constexpr std::string_view ROW_COLUMNS = "id, short_id, title, topic, status, created_at, updated_at, mandatsmodus";

// The added columns the file's sessions table lacks.
std::vector<const AddedColumn*> missing_columns(sqlite::Connection& conn) {
    std::vector<std::string> columns;
    auto info = conn.prepare("PRAGMA table_info(sessions)");
    while (info.step()) columns.push_back(info.text(1));
    std::vector<const AddedColumn*> missing;
    for (const AddedColumn& column : ADDED_COLUMNS)
        if (std::find(columns.begin(), columns.end(), column.name) == columns.end()) missing.push_back(&column);
    return missing;
}

SessionRow read_row(const sqlite::Statement& st) {
    return SessionRow{st.text(0), st.optional_text(1), st.text(2), st.text(3), st.text(4),
                      st.text(5), st.text(6), st.integer(7) != 0};
}

// The short id as the index keeps it: text as it is, a number as its decimal text, else null.
std::optional<std::string> short_id_of(const json& record) {
    const auto it = record.find("short_id");
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
    return std::nullopt;
}

void upsert_row(sqlite::Connection& conn, const json& record, const std::optional<std::string>& stamp) {
    const std::string id = text_field(record, "id");
    if (id.empty()) throw SessionIndexError("Cannot index a session record without a text 'id'");
    const std::string created_at = text_field(record, "created_at");
    std::string updated_at = text_field(record, "updated_at");
    if (updated_at.empty()) updated_at = created_at;
    const bool mandatsmodus = record.contains("mandatsmodus") && json_truthy(record["mandatsmodus"]);
    auto st = conn.prepare(
        "INSERT INTO sessions (id, short_id, title, topic, status, created_at, updated_at, mandatsmodus, record_stamp) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(id) DO UPDATE SET short_id = excluded.short_id, title = excluded.title, "
        "topic = excluded.topic, status = excluded.status, updated_at = excluded.updated_at, "
        "mandatsmodus = excluded.mandatsmodus, record_stamp = excluded.record_stamp");
    st.bind(1, id)
        .bind_nullable(2, short_id_of(record))
        .bind(3, text_field(record, "title"))
        .bind(4, text_field(record, "topic"))
        .bind(5, text_field(record, "status"))
        .bind(6, created_at)
        .bind(7, updated_at)
        .bind(8, std::int64_t{mandatsmodus ? 1 : 0})
        .bind_nullable(9, stamp);
    st.run();
}

void delete_rows(sqlite::Connection& conn, std::string_view session_id) {
    conn.prepare("DELETE FROM sessions WHERE id = ?1").bind(1, session_id).run();
    conn.prepare("DELETE FROM message_terms WHERE session_id = ?1").bind(1, session_id).run();
    conn.prepare("DELETE FROM indexed_messages WHERE session_id = ?1").bind(1, session_id).run();
}

bool table_exists(sqlite::Connection& conn, std::string_view name) {
    auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.bind(1, name);
    return st.step();
}

// What identifies one version of a file without reading it. Every record write replaces the file by
// a rename, so the inode changes with each write even when size and times do not.
std::optional<std::string> file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fmt::format("{}:{}:{}.{}:{}.{}", static_cast<unsigned long long>(st.st_ino),
                       static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                       st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

// Errors that make a record an orphan for the list (it cannot be shown); anything else (say, a
// permission problem) leaves its row alone.
bool record_is_unusable(const std::exception& e) {
    return dynamic_cast<const RecordNotFound*>(&e) != nullptr ||
           dynamic_cast<const StorageDecodeError*>(&e) != nullptr ||
           dynamic_cast<const EnvelopeError*>(&e) != nullptr;
}

enum class RecordRead { ok, unusable, failed };

// Reads a record; classifies failures.
RecordRead load_record(const Persistence& store, std::string_view id, json& record) {
    try {
        record = store.load_session(id);
        if (!record.is_object()) return RecordRead::unusable;
        return RecordRead::ok;
    } catch (const std::exception& e) {
        return record_is_unusable(e) ? RecordRead::unusable : RecordRead::failed;
    }
}

// Session folders holding a session.json, with the stamp of that file.
std::vector<std::pair<std::string, std::string>> stamped_session_files(const Persistence& store) {
    std::vector<std::pair<std::string, std::string>> out;
    const fs::path root = store.sessions_root();
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_plain_name(name)) continue;
        if (auto stamp = file_stamp(it->path() / "session.json")) out.emplace_back(name, std::move(*stamp));
    }
    return out;
}

// The messages holding every one of `words` (in `session_id` only, when given), at most `limit`,
// added to `hits` under their insertion number. Every value is bound: the tokens are hex anyway, but
// nothing of the query reaches the SQL text.
void search_terms(sqlite::Connection& conn, const std::vector<std::string>& words, const SearchKey& key, int limit,
                  const std::optional<std::string>& session_id, std::map<std::int64_t, MessageHit>& hits) {
    std::string placeholders;
    for (std::size_t i = 0; i < words.size(); ++i) placeholders += fmt::format("{}?{}", i ? ", " : "", i + 4);
    auto st = conn.prepare(fmt::format(
        "SELECT m.seq, m.session_id, m.stream_id, m.message_id, m.round, m.member FROM indexed_messages m "
        "JOIN (SELECT session_id, stream_id, message_id FROM message_terms WHERE term IN ({}) "
        "      AND (?3 IS NULL OR session_id = ?3) "
        "      GROUP BY session_id, stream_id, message_id HAVING COUNT(*) = ?1) t "
        "ON t.session_id = m.session_id AND t.stream_id = m.stream_id AND t.message_id = m.message_id "
        "ORDER BY m.seq LIMIT ?2",
        placeholders));
    st.bind(1, static_cast<std::int64_t>(words.size())).bind(2, std::int64_t{limit < 0 ? -1 : limit});
    if (session_id) st.bind(3, *session_id);
    for (std::size_t i = 0; i < words.size(); ++i) st.bind(static_cast<int>(i + 4), term_token(key, words[i]));
    while (st.step()) {
        const auto round = st.optional_text(4);
        hits.emplace(st.integer(0),
                     MessageHit{st.text(1), st.text(2), st.text(3),
                                round ? std::optional<int>(static_cast<int>(st.integer(4))) : std::nullopt, st.text(5)});
    }
}

}  // namespace

json SessionRow::to_json() const {
    return json{{"id", id},
                {"short_id", short_id ? json(*short_id) : json(nullptr)},
                {"title", title},
                {"topic", topic},
                {"status", status},
                {"created_at", created_at},
                {"updated_at", updated_at}};
}

std::vector<std::string> search_query_words(std::string_view query) {
    if (query.size() > MAX_SEARCH_QUERY_BYTES)
        throw std::invalid_argument(fmt::format("The query is longer than {} bytes", MAX_SEARCH_QUERY_BYTES));
    std::vector<std::string> words = message_words(query);
    if (words.size() > MAX_SEARCH_QUERY_WORDS)
        throw std::invalid_argument(fmt::format("The query has more than {} words", MAX_SEARCH_QUERY_WORDS));
    return words;
}

fs::path default_index_path() {
    if (auto configured = env_nonempty("QUORVANE_LOCAL_INDEX")) return expand_user(*configured);
#ifdef __APPLE__
    return home_dir() / "Library" / "Application Support" / "quorvane-system" / "index.db";
#else
    return app_support_dir() / "index.db";
#endif
}

SessionIndex::SessionIndex(std::optional<fs::path> path) : path_(path ? std::move(*path) : default_index_path()) {
    std::error_code ec;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
    if (ec)
        throw SessionIndexError(
            fmt::format("Cannot create the session index folder {}: {}", path_.parent_path().string(), ec.message()));
    sqlite::Connection conn(path_);
    conn.exec(SCHEMA);
    if (!missing_columns(conn).empty()) {
        // Two openers of a new or older file at once (a request on the loop and the store's writer)
        // would both add a missing column, and the second would fail: the columns are checked again
        // and added in one write transaction, which the other opener waits for.
        conn.exec("BEGIN IMMEDIATE");
        try {
            for (const AddedColumn* column : missing_columns(conn)) conn.exec(column->add_sql);
            conn.exec("COMMIT");
        } catch (...) {
            try {
                conn.exec("ROLLBACK");
            } catch (const std::exception&) {
            }
            throw;
        }
    }
    if (table_exists(conn, CLEAR_TEXT_TABLE)) {
        conn.exec("PRAGMA secure_delete = ON");
        conn.exec("DROP TABLE messages_fts");
        conn.exec("VACUUM");
        index_log().info("Removed the clear-text message table of an older index; messages are indexed again from the store");
    }
}

void SessionIndex::upsert_session(const json& record) {
    sqlite::Connection conn(path_);
    upsert_row(conn, record, std::nullopt);
}

std::optional<SessionRow> SessionIndex::get_session(std::string_view session_id) {
    sqlite::Connection conn(path_);
    auto st = conn.prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1", ROW_COLUMNS));
    st.bind(1, session_id);
    if (!st.step()) return std::nullopt;
    return read_row(st);
}

std::vector<SessionRow> SessionIndex::list_sessions(int limit) {
    sqlite::Connection conn(path_);
    auto st = conn.prepare(
        fmt::format("SELECT {} FROM sessions ORDER BY updated_at DESC, id DESC LIMIT ?1", ROW_COLUMNS));
    st.bind(1, std::int64_t{limit < 0 ? -1 : limit});
    std::vector<SessionRow> rows;
    while (st.step()) rows.push_back(read_row(st));
    return rows;
}

std::vector<std::string> SessionIndex::list_short_ids() {
    sqlite::Connection conn(path_);
    auto st = conn.prepare("SELECT short_id FROM sessions WHERE short_id IS NOT NULL");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

void SessionIndex::delete_session(std::string_view session_id) {
    sqlite::Connection conn(path_);
    sqlite::Transaction tx(conn);
    delete_rows(conn, session_id);
    tx.commit();
}

void SessionIndex::index_message(const Message& message, const SearchKey& key) {
    sqlite::Connection conn(path_);
    // Runs on the loop after every stored message: no fsync for a cache whose losses the start-up
    // backfill makes good (it counts a session's indexed messages against its message files).
    conn.exec("PRAGMA synchronous = OFF");
    sqlite::Transaction tx(conn);
    const auto bind_ids = [&](sqlite::Statement& st) -> sqlite::Statement& {
        return st.bind(1, message.session_id).bind(2, message.stream_id).bind(3, message.id);
    };
    {
        auto st = conn.prepare("DELETE FROM message_terms WHERE session_id = ?1 AND stream_id = ?2 AND message_id = ?3");
        bind_ids(st).run();
    }
    {
        auto st = conn.prepare(
            "INSERT INTO indexed_messages (session_id, stream_id, message_id, round, member) VALUES (?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(session_id, stream_id, message_id) DO UPDATE SET round = excluded.round, member = excluded.member");
        bind_ids(st).bind_nullable(4, message.round ? std::optional<std::string>(std::to_string(*message.round)) : std::nullopt)
            .bind(5, message.model_name)
            .run();
    }
    auto insert = conn.prepare(
        "INSERT OR IGNORE INTO message_terms (term, session_id, stream_id, message_id) VALUES (?4, ?1, ?2, ?3)");
    for (const std::string& word : message_words(message.content_full)) {
        bind_ids(insert).bind(4, term_token(key, word)).run();
        insert.reset();
    }
    tx.commit();
}

int SessionIndex::indexed_message_count(std::string_view session_id) {
    sqlite::Connection conn(path_);
    auto st = conn.prepare("SELECT COUNT(*) FROM indexed_messages WHERE session_id = ?1");
    st.bind(1, session_id);
    return st.step() ? static_cast<int>(st.integer(0)) : 0;
}

std::vector<MessageHit> SessionIndex::search_messages(std::string_view query, const SearchKey& key, int limit,
                                                      const std::vector<SessionQueryWords>& per_session) {
    const std::vector<std::string> words = search_query_words(query);
    if (words.empty() || limit == 0) return {};
    sqlite::Connection conn(path_);
    // Each search keeps its hits by insertion number, so the union comes out in index order, each once.
    std::map<std::int64_t, MessageHit> by_seq;
    search_terms(conn, words, key, limit, std::nullopt, by_seq);
    for (const SessionQueryWords& session : per_session)
        if (!session.words.empty()) search_terms(conn, session.words, key, limit, session.session_id, by_seq);
    std::vector<MessageHit> hits;
    for (auto& [seq, hit] : by_seq) {
        if (limit >= 0 && hits.size() >= static_cast<std::size_t>(limit)) break;
        hits.push_back(std::move(hit));
    }
    return hits;
}

int SessionIndex::reindex_from_icloud(const Persistence& store) {
    sqlite::Connection conn(path_);
    sqlite::Transaction tx(conn);
    int count = 0;
    for (const auto& [id, stamp] : stamped_session_files(store)) {
        json record;
        if (load_record(store, id, record) != RecordRead::ok) continue;
        upsert_row(conn, record, stamp);
        ++count;
    }
    tx.commit();
    return count;
}

IndexSyncReport SessionIndex::sync_from_store(const Persistence& store) {
    IndexSyncReport report;
    sqlite::Connection conn(path_);
    sqlite::Transaction tx(conn);

    std::unordered_map<std::string, std::optional<std::string>> indexed;
    {
        auto st = conn.prepare("SELECT id, record_stamp FROM sessions");
        while (st.step()) indexed.emplace(st.text(0), st.optional_text(1));
    }

    const auto prune = [&](const std::string& id) {
        delete_rows(conn, id);
        report.pruned.push_back(id);
        index_log().info("Pruned orphan session index row: {} (no session.json)", id);
    };

    for (const auto& [id, stamp] : stamped_session_files(store)) {
        const auto row = indexed.find(id);
        const bool known = row != indexed.end();
        if (known) {
            const bool unchanged = row->second && *row->second == stamp;
            indexed.erase(row);
            if (unchanged) continue;
        }
        json record;
        switch (load_record(store, id, record)) {
            case RecordRead::ok:
                upsert_row(conn, record, stamp);
                ++report.upserted;
                break;
            case RecordRead::unusable:
                if (known) prune(id);
                break;
            case RecordRead::failed:
                break;  // kept as it is; tried again next time
        }
    }
    // What is left was indexed but has no session.json any more.
    for (const auto& [id, stamp] : indexed) prune(id);
    tx.commit();
    return report;
}

std::optional<json> SessionIndex::refresh_session(const Persistence& store, std::string_view session_id) {
    sqlite::Connection conn(path_);
    json record;
    std::optional<std::string> stamp;
    try {
        stamp = file_stamp(store.session_json_path(session_id));
    } catch (const RecordNotFound&) {
        return std::nullopt;  // not a plain name: nothing indexed under it either
    }
    switch (load_record(store, session_id, record)) {
        case RecordRead::ok:
            // A stamp taken before the read can only be older than the record: at worst the next
            // sync reads the record once more.
            upsert_row(conn, record, stamp);
            return record;
        case RecordRead::unusable:
            delete_rows(conn, session_id);
            return std::nullopt;
        case RecordRead::failed:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qv
