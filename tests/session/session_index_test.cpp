// The session index: schema migration, upserts, word search over keyed tokens, rebuild and incremental
// re-sync.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/session/session_index.hpp"
#include "backend/session/session_manager.hpp"
#include "backend/storage/fernet.hpp"
#include "backend/storage/master_key.hpp"
#include "backend/util/env.hpp"
#include "tests/storage/support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_support::StoreTest;
using testing_support::write_bytes;

class Index : public StoreTest {
protected:
    fs::path index_path() const { return root() / "local" / "index.db"; }
    SessionIndex index() const { return SessionIndex(index_path()); }
    static json record(std::string id, std::string updated, std::string title = "T") {
        return {{"id", std::move(id)}, {"short_id", "0001"}, {"title", std::move(title)}, {"topic", "Q"},
                {"status", "briefed"}, {"created_at", "2025-01-01T00:00:00.000Z"}, {"updated_at", std::move(updated)}};
    }
    static std::vector<json> as_json(const std::vector<SessionRow>& rows) {
        std::vector<json> out;
        for (const auto& r : rows) {
            json j = r.to_json();
            j["mandatsmodus"] = r.mandatsmodus;
            out.push_back(j);
        }
        return out;
    }
};

TEST_F(Index, OldIndexWithoutShortIdGainsTheColumn) {
    fs::create_directories(index_path().parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(index_path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, topic TEXT NOT NULL, "
                           "status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
                           "INSERT INTO sessions VALUES ('A', 't', 'q', 'briefed', 'c', 'u');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto row = index().get_session("A");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->short_id);
    EXPECT_EQ(row->title, "t");
    EXPECT_FALSE(row->mandatsmodus);
}

// A new file opened by several threads at once (requests on the loop, search indexing on the store's
// writer): each opener completes the schema or waits for the one that does, and none fails.
TEST_F(Index, OpenersOfANewFileAtOnceAllSucceed) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const fs::path path = root() / ("fresh-" + std::to_string(attempt)) / "index.db";
        std::atomic<int> failures{0};
        std::vector<std::thread> openers;
        for (int i = 0; i < 4; ++i) {
            openers.emplace_back([&, i] {
                try {
                    SessionIndex index(path);
                    index.upsert_session(record("S" + std::to_string(i), "2025-01-02T00:00:00.000Z"));
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
            });
        }
        for (auto& opener : openers) opener.join();
        ASSERT_EQ(failures.load(), 0) << "attempt " << attempt;
        EXPECT_EQ(SessionIndex(path).list_sessions(-1).size(), 4u);
    }
}

TEST_F(Index, UpsertKeepsTheFirstCreatedAtAndListsByRecentActivity) {
    auto idx = index();
    idx.upsert_session(record("A", "2025-01-02T00:00:00.000Z"));
    json again = record("A", "2025-01-05T00:00:00.000Z", "T2");
    again["created_at"] = "2030-01-01T00:00:00.000Z";
    again["mandatsmodus"] = true;
    idx.upsert_session(again);
    idx.upsert_session(record("B", "2025-01-03T00:00:00.000Z"));
    const auto a = idx.get_session("A");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->created_at, "2025-01-01T00:00:00.000Z");
    EXPECT_EQ(a->title, "T2");
    EXPECT_TRUE(a->mandatsmodus);
    const auto rows = idx.list_sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "A");
    EXPECT_EQ(idx.list_sessions(1).size(), 1u);
    EXPECT_THROW(idx.upsert_session(json{{"title", "no id"}}), SessionIndexError);
}

// A stored message as the index gets it.
Message indexed_message(std::string session, std::string id, std::string content, std::optional<int> round = 1,
                        std::string stream = "main") {
    return Message::from_dict(json{{"id", std::move(id)},
                                   {"timestamp", "2025-01-01T00:00:00.000Z"},
                                   {"phase", round ? 3 : 1},
                                   {"round", round ? json(*round) : json(nullptr)},
                                   {"model_name", "Skeptic"},
                                   {"role", "critic"},
                                   {"stream_id", std::move(stream)},
                                   {"session_id", std::move(session)},
                                   {"content_full", std::move(content)}});
}

const SearchKey KEY{std::string(32, 'k')};

// Queries of every hostile shape are data: SQL and LIKE syntax, quotes and backslashes, invalid UTF-8
// and over-long input either find the messages holding their words or nothing, and the index survives.
TEST_F(Index, SearchFindsWholeWordsWhateverTheQueryHolds) {
    auto idx = index();
    idx.index_message(indexed_message("S", "m1", "We are 100% sure"), KEY);
    idx.index_message(indexed_message("S", "m2", "We are 1000 sure"), KEY);
    idx.index_message(indexed_message("S", "m3", "snake_case name, Über-Brücke"), KEY);
    idx.index_message(indexed_message("S", "m4", "snakeXcase name"), KEY);
    idx.index_message(indexed_message("S", "m5", R"(a back\slash)"), KEY);
    idx.index_message(indexed_message("T", "m6", "'; DROP TABLE sessions; -- PERSON_01 \xff\xfe broken"), KEY);
    const auto ids = [&](std::string_view q) {
        std::vector<std::string> out;
        for (const auto& h : idx.search_messages(q, KEY)) out.push_back(h.message_id);
        return out;
    };
    using Ids = std::vector<std::string>;
    const std::vector<std::pair<std::string, Ids>> cases = {
        {"100%", {"m1"}},
        {"sure WE", {"m1", "m2"}},                      // every word, any order, ASCII case folded
        {"%", {}},                                      // no word at all
        {"_", {}},
        {"%sure%", {"m1", "m2"}},                       // LIKE wildcards are separators
        {"snake_case", {"m3"}},                         // '_' belongs to the word
        {"ÜBER brücke", {"m3"}},                        // Latin-1 letters fold too
        {"snake", {}},                                  // whole words only
        {R"(back\slash)", {"m5"}},
        {"'; DROP TABLE sessions; --", {"m6"}},
        {"person_01", {"m6"}},
        {"\xff\xfe broken", {"m6"}},                    // invalid UTF-8 separates like punctuation
        {"\xff", {}},
        {std::string("sure\0we", 7), {"m1", "m2"}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(ids(query), expected) << query;

    EXPECT_THROW(idx.search_messages(std::string(MAX_SEARCH_QUERY_BYTES + 1, 'a'), KEY), std::invalid_argument);
    std::string many;
    for (std::size_t i = 0; i <= MAX_SEARCH_QUERY_WORDS; ++i) many += "w" + std::to_string(i) + " ";
    EXPECT_THROW(idx.search_messages(many, KEY), std::invalid_argument);
    EXPECT_EQ(idx.search_messages("name", KEY, 1).size(), 1u);
    EXPECT_TRUE(idx.search_messages("sure", SearchKey{std::string(32, 'x')}).empty());  // tokens are keyed

    // Indexing a message again replaces its words; the hit says where to read it back.
    idx.index_message(indexed_message("S", "m1", "changed", std::nullopt), KEY);
    EXPECT_EQ(ids("100%"), Ids{});
    const auto hit = idx.search_messages("changed", KEY);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_FALSE(hit[0].round.has_value());
    EXPECT_EQ(hit[0].member, "Skeptic");
    EXPECT_EQ(idx.search_messages("snakeXcase", KEY).at(0).round, std::optional<int>(1));
    EXPECT_EQ(idx.indexed_message_count("S"), 5);
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The index file lives outside the encrypted data folder: no word of a message may be readable in it,
// and an index written by an older version that kept message text in clear loses that text on open.
TEST_F(Index, IndexFileHoldsNoMessageText) {
    const std::string secret = "Quarterly Zanzibarian merger with Hollowbrook";
    {
        sqlite3* db = nullptr;
        fs::create_directories(index_path().parent_path());
        ASSERT_EQ(sqlite3_open(index_path().c_str(), &db), SQLITE_OK);
        const std::string old = "CREATE TABLE messages_fts (session_id TEXT NOT NULL, stream_id TEXT NOT NULL, "
                                "message_id TEXT NOT NULL, content TEXT NOT NULL, PRIMARY KEY (session_id, stream_id, message_id));"
                                "INSERT INTO messages_fts VALUES ('S', 'main', 'old', '" + secret + "');";
        ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_NE(file_bytes(index_path()).find("Zanzibarian"), std::string::npos);
    auto idx = index();
    idx.index_message(indexed_message("S", "m1", secret), KEY);
    EXPECT_EQ(idx.search_messages("zanzibarian MERGER", KEY).size(), 1u);
    const std::string bytes = file_bytes(index_path());
    for (const std::string word : {"Zanzibarian", "zanzibarian", "Hollowbrook", "hollowbrook", "merger"})
        EXPECT_EQ(bytes.find(word), std::string::npos) << word;
}

TEST_F(Index, DeleteRemovesRowsButNotFiles) {
    store().create_session(record("A", "u"));
    auto idx = index();
    idx.upsert_session(record("A", "u"));
    idx.index_message(indexed_message("A", "m1", "hello"), KEY);
    idx.delete_session("A");
    EXPECT_FALSE(idx.get_session("A"));
    EXPECT_TRUE(idx.search_messages("hello", KEY).empty());
    EXPECT_EQ(idx.indexed_message_count("A"), 0);
    EXPECT_TRUE(store().session_exists("A"));
}

TEST_F(Index, RebuildAfterDeletionGivesTheSameRowsAndToleratesIncompleteRecords) {
    for (int i = 0; i < 5; ++i) {
        json r = record("S" + std::to_string(i), "2025-01-0" + std::to_string(i + 1) + "T00:00:00.000Z");
        r["mandatsmodus"] = i % 2 == 0;
        store().create_session(r);
    }
    // No title, no topic, no timestamps: indexed with empty text.
    store().create_session(json{{"id", "BARE"}, {"status", "briefed"}});
    // A record that cannot be decoded is skipped, not fatal.
    write_bytes(data() / "sessions" / "BROKEN" / "session.json", "QRVN\x01not a token");

    auto first = index();
    EXPECT_EQ(first.reindex_from_icloud(store()), 6);
    const auto before = as_json(first.list_sessions());
    ASSERT_EQ(before.size(), 6u);
    const auto bare = first.get_session("BARE");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->title, "");
    EXPECT_EQ(bare->topic, "");

    fs::remove(index_path());
    EXPECT_TRUE(index().list_sessions().empty());
    auto rebuilt = index();
    EXPECT_EQ(rebuilt.reindex_from_icloud(store()), 6);
    EXPECT_EQ(as_json(rebuilt.list_sessions()), before);

    fs::remove(index_path());
    auto synced = index();
    EXPECT_EQ(synced.sync_from_store(store()).upserted, 6);
    EXPECT_EQ(as_json(synced.list_sessions()), before);
}

TEST_F(Index, SyncReadsOnlyChangedRecordsAndPrunesOrphans) {
    store().create_session(record("A", "2025-01-01T00:00:00.000Z"));
    store().create_session(record("B", "2025-01-02T00:00:00.000Z"));
    auto idx = index();
    EXPECT_EQ(idx.sync_from_store(store()).upserted, 2);

    // Unchanged records are not read again: with a different master key every read would fail and
    // the rows would be pruned, yet nothing happens.
    const std::string original_key = get_master_key(data());
    auto other = make_memory_keychain();
    other->set("__ibqfbny_peiydq_zse__", Fernet::generate_key());
    use_keychain(other);
    const auto untouched = idx.sync_from_store(store());
    EXPECT_EQ(untouched.upserted, 0);
    EXPECT_TRUE(untouched.pruned.empty());
    EXPECT_EQ(idx.list_sessions().size(), 2u);

    auto same = make_memory_keychain();
    same->set("__ibqfbny_peiydq_zse__", original_key);
    use_keychain(same);
    store().update_session("A", {{"status", "phase3"}, {"updated_at", "2025-02-01T00:00:00.000Z"}});
    fs::remove_all(data() / "sessions" / "B");
    const auto report = idx.sync_from_store(store());
    EXPECT_EQ(report.upserted, 1);
    EXPECT_EQ(report.pruned, std::vector<std::string>{"B"});
    const auto rows = idx.list_sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "phase3");
}

TEST_F(Index, DefaultPathHonoursTheVariable) {
    qv::set_env("QUORVANE_LOCAL_INDEX", "~/elsewhere/i.db");
    EXPECT_EQ(default_index_path(), home_dir() / "elsewhere" / "i.db");
    qv::set_env("QUORVANE_LOCAL_INDEX", "");
    EXPECT_EQ(default_index_path().filename(), "index.db");
    qv::set_env("QUORVANE_LOCAL_INDEX", std::nullopt);
}

}  // namespace
}  // namespace qv
