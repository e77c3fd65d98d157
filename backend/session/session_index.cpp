// The session index on SQLite: schema and migration, rows from session records, message search, and
// the full and the incremental re-synchronisation from the file store.
#include "backend/session/session_index.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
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
CREATE TABLE IF NOT EXISTS messages_fts (
    session_id TEXT NOT NULL,
    stream_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    content TEXT NOT NULL,
    PRIMARY KEY (session_id, stream_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages_fts(session_id);
)sql";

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

constexpr std::size_t PREVIEW_CHARS = 200;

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
    conn.prepare("DELETE FROM messages_fts WHERE session_id = ?1").bind(1, session_id).run();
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

std::string like_pattern(std::string_view query) {
    std::string pattern = "%";
    for (const char c : query) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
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
    std::vector<std::string> columns;
    auto info = conn.prepare("PRAGMA table_info(sessions)");
    while (info.step()) columns.push_back(info.text(1));
    for (const AddedColumn& column : ADDED_COLUMNS)
        if (std::find(columns.begin(), columns.end(), column.name) == columns.end()) conn.exec(column.add_sql);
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

void SessionIndex::index_message(std::string_view session_id, std::string_view stream_id,
                                 std::string_view message_id, std::string_view content) {
    sqlite::Connection conn(path_);
    conn.prepare(
            "INSERT OR REPLACE INTO messages_fts (session_id, stream_id, message_id, content) "
            "VALUES (?1, ?2, ?3, ?4)")
        .bind(1, session_id)
        .bind(2, stream_id)
        .bind(3, message_id)
        .bind(4, content)
        .run();
}

std::vector<MessageHit> SessionIndex::search_messages(std::string_view query, int limit) {
    sqlite::Connection conn(path_);
    auto st = conn.prepare(
        "SELECT session_id, stream_id, message_id, content FROM messages_fts "
        "WHERE content LIKE ?1 ESCAPE '\\' ORDER BY rowid LIMIT ?2");
    st.bind(1, like_pattern(query)).bind(2, std::int64_t{limit < 0 ? -1 : limit});
    std::vector<MessageHit> hits;
    while (st.step())
        hits.push_back({st.text(0), st.text(1), st.text(2), std::string(text::utf8_prefix(st.text(3), PREVIEW_CHARS))});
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
