// The session manager (creation, numbering, status) and the open-on hints.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/session/open_on.hpp"
#include "backend/session/session_manager.hpp"
#include "tests/storage/support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::StoreTest;
using testing_support::write_bytes;

AppConfig small_config() {
    AppConfig config;
    config.panel = {PanelMemberConfig{.name = "Strategist", .provider = Provider::anthropic, .model = "m1", .role = "r1"},
                    PanelMemberConfig{.name = "Analyst", .provider = Provider::openai, .model = "m2", .role = "r2"}};
    config.consensus.max_rounds = 7;
    return config;
}

class Manager : public StoreTest {
protected:
    SessionManager manager() const { return SessionManager(store(), SessionIndex(root() / "index.db"), small_config()); }
    void add(const std::string& id, std::optional<std::string> short_id, const std::string& created_at) const {
        json r = {{"id", id}, {"title", id}, {"topic", "q"}, {"status", "briefed"}, {"created_at", created_at},
                  {"updated_at", created_at}};
        if (short_id) r["short_id"] = *short_id;
        store().create_session(r);
    }
    std::string short_id_of(const std::string& id) const { return store().load_session(id)["short_id"]; }
};

TEST_F(Manager, CreateWritesRecordStreamAndRow) {
    auto m = manager();
    const json first = m.create_session("Budget", "Which?", "Decide", std::nullopt);
    const json second = m.create_session("Two", "t", "g", std::string("c"));
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "short_id", "title", "topic", "goal", "constraints", "status",
                                              "panel_snapshot", "panel_size", "moderator_snapshot", "phase1_config",
                                              "phase3_config", "consensus_config", "consensus_score", "created_at",
                                              "updated_at"}));
    EXPECT_EQ(first["short_id"], "0001");
    EXPECT_EQ(second["short_id"], "0002");
    EXPECT_EQ(first["status"], "briefed");
    EXPECT_EQ(first["constraints"], nullptr);
    EXPECT_EQ(second["constraints"], "c");
    EXPECT_EQ(first["panel_size"], 2);
    EXPECT_EQ(first["panel_snapshot"][1]["name"], "Analyst");
    EXPECT_EQ(first["consensus_config"]["max_rounds"], 7);
    EXPECT_EQ(first, store().load_session(first["id"].get<std::string>()));
    const json stream = store().load_stream(first["id"].get<std::string>(), "main");
    EXPECT_EQ(stream["status"], "idle");
    EXPECT_EQ(stream["parent_stream_id"], nullptr);

    const json rows = m.list_sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].size(), 7u);
    EXPECT_EQ(m.index().get_session(first["id"].get<std::string>())->short_id, "0001");
}

TEST_F(Manager, ShortIdsFollowTheLargestNumberAndGrowPast9999) {
    add("A", "9999", "2025-01-01");
    add("B", "abc", "2025-01-02");
    const json created = manager().create_session("t", "q", "g", std::nullopt);
    EXPECT_EQ(created["short_id"], "10000");
}

TEST_F(Manager, BackfillNumbersTheOldestFirstAndOnlyOnce) {
    add("N1", "0001", "2025-03-01");
    add("N3", "0003", "2025-03-02");
    add("OLD_B", std::nullopt, "2025-01-02");
    add("OLD_A", std::nullopt, "2025-01-01");
    add("BAD", "abc", "2025-02-01");
    SessionIndex idx(root() / "index.db");
    EXPECT_EQ(backfill_short_ids(store(), idx), 3);
    EXPECT_EQ(short_id_of("OLD_A"), "0004");
    EXPECT_EQ(short_id_of("OLD_B"), "0005");
    EXPECT_EQ(short_id_of("BAD"), "0006");
    EXPECT_EQ(idx.get_session("OLD_B")->short_id, "0005");
    EXPECT_EQ(backfill_short_ids(store(), idx), 0);
}

TEST_F(Manager, StatusChangesReachTheIndex) {
    auto m = manager();
    const std::string id = m.create_session("t", "q", "g", std::nullopt)["id"];
    const json paused = m.pause(id);
    EXPECT_EQ(paused["status"], "paused");
    EXPECT_EQ(m.index().get_session(id)->status, "paused");
    EXPECT_EQ(m.resume(id)["status"], "phase3");
    EXPECT_THROW(m.pause("missing"), SessionNotFound);
}

TEST(ShortId, FormatAndParse) {
    EXPECT_EQ(format_short_id(1), "0001");
    EXPECT_EQ(format_short_id(12345), "12345");
    EXPECT_EQ(parse_short_id(" 0042 "), 42);
    EXPECT_FALSE(parse_short_id("4x"));
    EXPECT_FALSE(parse_short_id(""));
}

// ---- Open-on hints

class Hints : public StoreTest {
protected:
    fs::path dir() const { return root() / "S1"; }
    HintIdentity self(double now = 10'000.0) const { return {"alpha", 100, now}; }
    void hint(const std::string& host, long long pid, double ts) const {
        write_bytes(dir() / ".open_on", "hostname=" + host + "\npid=" + std::to_string(pid) +
                                            "\ntimestamp=" + std::to_string(ts) + "\n");
    }
};

TEST_F(Hints, CheckFollowsTheTable) {
    struct Case {
        const char* name;
        std::string host;
        long long pid;
        double age;
        bool can_open;
        std::optional<std::string> warning;
    };
    const std::vector<Case> cases = {
        {"same process", "alpha", 100, 5, true, std::nullopt},
        {"same host, stale", "alpha", 7, 121, true, "A previous app instance on this Mac may have crashed; taking over."},
        {"same host, fresh", "alpha", 7, 5, false, "Session is already open in another process on this Mac (PID 7)."},
        {"other host, 121 s", "beta", 100, 121.7, true, "Session was last opened on 'beta' 121s ago — taking over."},
        {"other host, 119 s", "beta", 100, 119, false,
         "Session appears to be open on another Mac ('beta'). Close it there first, or use 'Force open' to override."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hint(c.host, c.pid, 10'000.0 - c.age);
        const LockCheckResult r = check_hint(dir(), self());
        EXPECT_EQ(r.can_open, c.can_open);
        EXPECT_EQ(r.warning, c.warning);
        ASSERT_TRUE(r.existing_hint);
        EXPECT_EQ(r.existing_hint->hostname, c.host);
    }
}

TEST_F(Hints, MalformedHintsCountAsNone) {
    for (const std::string text : {"hostname=beta\npid=5\n", "hostname=beta\npid=x\ntimestamp=1\n", "", "garbage"}) {
        write_bytes(dir() / ".open_on", text);
        const auto r = check_hint(dir(), self());
        EXPECT_TRUE(r.can_open);
        EXPECT_FALSE(r.warning);
        EXPECT_FALSE(r.existing_hint);
    }
    EXPECT_TRUE(parse_hint("  hostname=a=b\nother=1\npid=3\ntimestamp=1.5\n  "));
    EXPECT_EQ(parse_hint("hostname=a=b\npid=3\ntimestamp=1.5")->hostname, "a=b");
}

TEST_F(Hints, AcquireWritesThreeLinesAndReleaseRemovesThem) {
    acquire_hint(dir(), self(1234.5));
    EXPECT_EQ(read_bytes(dir() / ".open_on"), "hostname=alpha\npid=100\ntimestamp=1234.500000\n");
    // A fresh hint of this very process is left as it is.
    acquire_hint(dir(), self(1300.0));
    EXPECT_EQ(read_hint(dir())->timestamp, 1234.5);
    // Another process's hint is replaced.
    hint("beta", 9, 1.0);
    acquire_hint(dir(), self(1400.0));
    EXPECT_EQ(read_hint(dir())->hostname, "alpha");
    release_hint(dir());
    EXPECT_FALSE(fs::exists(dir() / ".open_on"));
    write_bytes(dir() / ".open_on", "not a hint");
    release_hint(dir());
    EXPECT_TRUE(fs::exists(dir() / ".open_on"));
}

}  // namespace
}  // namespace qv
