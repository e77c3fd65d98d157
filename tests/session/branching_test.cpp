// Branch records, branch points, inherited histories and score histories, and the stream tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "backend/identity/ulid.hpp"
#include "backend/session/branching.hpp"
#include "tests/storage/support.hpp"

namespace qv {
namespace {

using branching::BranchError;
using branching::BranchRequest;
using testing_support::StoreTest;

constexpr const char* SESSION = "S1";

std::string at(int second, int millis = 0) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-03-01T10:00:%02d.%03dZ", second, millis);
    return text;
}

class Branching : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        store().create_session(json{{"id", SESSION}, {"status", "concluded"}});
        store().create_stream(SESSION, json{{"id", "main"}, {"name", "main"}, {"parent_stream_id", nullptr},
                                            {"status", "idle"}, {"created_at", at(0)}, {"updated_at", at(0)}});
    }

    // A Phase 3 message `id` of `stream`, round `round`, stamped `timestamp`.
    void add(const std::string& stream, int round, const std::string& id, const std::string& timestamp) const {
        const json data{{"id", id},          {"timestamp", timestamp}, {"phase", 3},        {"round", round},
                        {"model_name", "A"}, {"role", "critique"},     {"stream_id", stream}, {"session_id", SESSION},
                        {"content_full", std::string("text of ") + id}};
        store().append_message(SESSION, stream, round, Message::from_dict(data));
    }

    void snapshot(const std::string& stream, int round, double composite) const {
        store().append_consensus_snapshot(SESSION, stream, json{{"round", round}, {"score", {{"composite", composite}}}});
    }

    // main: rounds 1-3 with two messages each, a1/b1 at seconds 10/11, a2/b2 at 20/21, a3/b3 at 30/31,
    // and the snapshots of rounds 0 to 3.
    void three_rounds() const {
        for (int round = 1; round <= 3; ++round) {
            add("main", round, std::string("a") + std::to_string(round), at(round * 10));
            add("main", round, std::string("b") + std::to_string(round), at(round * 10 + 1));
        }
        for (int round = 0; round <= 3; ++round) snapshot("main", round, round / 10.0);
    }

    json branch(BranchRequest request) const { return branching::create_branch(store(), SESSION, request); }

    std::vector<std::string> history_ids(const std::string& stream) const {
        std::vector<std::string> ids;
        for (const Message& m : branching::load_inherited_messages(store(), SESSION, stream)) ids.push_back(m.id);
        return ids;
    }

    std::vector<int> snapshot_rounds(const std::string& stream) const {
        std::vector<int> rounds;
        for (const json& s : branching::load_inherited_snapshots(store(), SESSION, stream))
            rounds.push_back(s["round"].get<int>());
        return rounds;
    }
};

TEST_F(Branching, RecordWithoutPointTakesTheParentsLatestMessage) {
    three_rounds();
    const json record = branch({.parent_stream_id = "main", .branch_reason = "what_if", .branch_instruction = "Try X"});
    const std::string id = record["id"];
    EXPECT_TRUE(is_valid_ulid(id));
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "parent_stream_id", "branch_point_message_id",
                                              "branch_point_timestamp", "branch_reason", "branch_instruction",
                                              "status", "created_at", "updated_at"}));
    EXPECT_EQ(record["name"], id);
    EXPECT_EQ(record["parent_stream_id"], "main");
    EXPECT_EQ(record["branch_point_message_id"], "b3");
    EXPECT_EQ(record["branch_point_timestamp"], at(31));
    EXPECT_EQ(record["branch_reason"], "what_if");
    EXPECT_EQ(record["branch_instruction"], "Try X");
    EXPECT_EQ(record["status"], "idle");
    EXPECT_EQ(record["created_at"], record["updated_at"]);
    EXPECT_EQ(store().load_stream(SESSION, id), record);
}

TEST_F(Branching, ParentWithoutRoundsGivesNoPoint) {
    const json record = branch({.parent_stream_id = "main", .name = "side"});
    EXPECT_EQ(record["id"], "side");
    EXPECT_EQ(record["branch_point_message_id"], nullptr);
    EXPECT_EQ(record["branch_point_timestamp"], nullptr);
    EXPECT_EQ(record["branch_reason"], nullptr);
}

struct PointCase {
    const char* label;
    std::optional<std::string> message_id;
    std::optional<std::string> timestamp;
    std::optional<std::string> want_id;
    std::optional<std::string> want_timestamp;
    std::vector<std::string> inherited;
};

TEST_F(Branching, BranchPointsAndWhatTheyInherit) {
    three_rounds();
    const std::vector<PointCase> cases = {
        {"id alone takes its timestamp", "a2", std::nullopt, "a2", at(20), {"a1", "b1", "a2"}},
        {"id and moment are kept as given", "b1", at(15), "b1", at(15), {"a1", "b1"}},
        {"moment between two messages picks the earlier", std::nullopt, at(25), "b2", at(21), {"a1", "b1", "a2", "b2"}},
        {"moment equal to a message includes it", std::nullopt, at(30), "a3", at(30), {"a1", "b1", "a2", "b2", "a3"}},
        {"moment after everything takes the last", std::nullopt, at(59), "b3", at(31),
         {"a1", "b1", "a2", "b2", "a3", "b3"}},
        {"moment before the first message inherits nothing", std::nullopt, at(5), std::nullopt, at(5), {}},
        {"empty texts count as not given", "", "", "b3", at(31), {"a1", "b1", "a2", "b2", "a3", "b3"}},
    };
    int n = 0;
    for (const PointCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = std::string("case") + std::to_string(n++);
        const json record = branch({.parent_stream_id = "main",
                                    .branch_point_message_id = c.message_id,
                                    .branch_point_timestamp = c.timestamp,
                                    .name = name});
        EXPECT_EQ(record["branch_point_message_id"], c.want_id ? json(*c.want_id) : json(nullptr));
        EXPECT_EQ(record["branch_point_timestamp"], c.want_timestamp ? json(*c.want_timestamp) : json(nullptr));
        EXPECT_EQ(history_ids(name), c.inherited);
    }
}

TEST_F(Branching, RefusalsWriteNothing) {
    three_rounds();
    store().create_stream(SESSION, json{{"id", "keep"}, {"name", "keep"}, {"parent_stream_id", "main"},
                                        {"branch_instruction", "original"}, {"status", "idle"}});
    const json kept = store().load_stream(SESSION, "keep");
    struct Refusal {
        const char* label;
        BranchRequest request;
        std::string text;  // empty: any text
    };
    const std::vector<Refusal> refusals = {
        {"unknown message id", {.parent_stream_id = "main", .branch_point_message_id = "zz", .name = "x1"},
         "Branch point message 'zz' is not part of the history of stream 'main'"},
        {"malformed moment", {.parent_stream_id = "main", .branch_point_timestamp = "2026-03-01T10:00:05Z", .name = "x2"},
         ""},
        {"missing parent", {.parent_stream_id = "nope", .name = "x3"}, "Parent stream 'nope' not found in session S1"},
        {"name with a slash", {.parent_stream_id = "main", .name = "a/b"}, ""},
        {"name '..'", {.parent_stream_id = "main", .name = ".."}, ""},
        {"name '.'", {.parent_stream_id = "main", .name = "."}, ""},
        {"name with a backslash", {.parent_stream_id = "main", .name = "a\\b"}, ""},
        // Longer than any file system takes as a folder name.
        {"name of 256 bytes", {.parent_stream_id = "main", .name = std::string(256, 'n')}, ""},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.label);
        try {
            branch(r.request);
            ADD_FAILURE() << "no refusal";
        } catch (const BranchError& e) {
            if (!r.text.empty()) {
                EXPECT_EQ(std::string(e.what()), r.text);
            }
        }
    }
    EXPECT_THROW(branching::create_branch(store(), "S2", {.parent_stream_id = "main"}), BranchError);
    try {
        branching::create_branch(store(), "S2", {.parent_stream_id = "main"});
    } catch (const BranchError& e) {
        EXPECT_EQ(std::string(e.what()), "Session S2 does not exist");
    }
    EXPECT_THROW(branch({.parent_stream_id = "main", .name = "keep", .branch_instruction = "new"}), AlreadyExists);
    EXPECT_EQ(store().load_stream(SESSION, "keep"), kept);
    EXPECT_EQ(store().list_stream_ids(SESSION), (std::vector<std::string>{"keep", "main"}));
}

TEST_F(Branching, BranchOfABranchInheritsAlongTheChain) {
    three_rounds();
    branch({.parent_stream_id = "main", .branch_point_message_id = "b1", .name = "first"});
    add("first", 2, "f2a", at(40));
    add("first", 2, "f2b", at(41));
    add("first", 3, "f3a", at(50));
    // A point in the inherited part of "first" is part of its history too.
    const json inner = branch({.parent_stream_id = "first", .branch_point_message_id = "a1", .name = "inner"});
    EXPECT_EQ(inner["branch_point_timestamp"], at(10));
    EXPECT_EQ(history_ids("inner"), (std::vector<std::string>{"a1"}));

    branch({.parent_stream_id = "first", .branch_point_message_id = "f2b", .name = "second"});
    add("second", 3, "s3a", at(60));
    EXPECT_EQ(history_ids("first"), (std::vector<std::string>{"a1", "b1", "f2a", "f2b", "f3a"}));
    EXPECT_EQ(history_ids("second"), (std::vector<std::string>{"a1", "b1", "f2a", "f2b", "s3a"}));
    // A message of main after the first branch point is not part of "first"'s history.
    EXPECT_THROW(branch({.parent_stream_id = "first", .branch_point_message_id = "a2"}), BranchError);
    EXPECT_EQ(branching::load_stream_messages(store(), SESSION, "second").size(), 1u);
}

TEST_F(Branching, InheritedSnapshotsStopAtTheBranchPoint) {
    three_rounds();
    branch({.parent_stream_id = "main", .branch_point_message_id = "b2", .name = "end2"});   // round 2 complete
    branch({.parent_stream_id = "main", .branch_point_message_id = "a2", .name = "mid2"});   // cut through round 2
    branch({.parent_stream_id = "main", .branch_point_timestamp = at(1), .name = "none"});   // inherits nothing
    branch({.parent_stream_id = "main", .name = "all"});                                     // after round 3
    snapshot("end2", 3, 0.9);
    EXPECT_EQ(snapshot_rounds("end2"), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(branching::load_inherited_snapshots(store(), SESSION, "end2").back()["score"]["composite"], 0.9);
    EXPECT_EQ(snapshot_rounds("mid2"), (std::vector<int>{0, 1}));
    EXPECT_EQ(snapshot_rounds("none"), (std::vector<int>{0}));
    EXPECT_EQ(snapshot_rounds("all"), (std::vector<int>{0, 1, 2, 3}));
    // A branch of "end2" cut inside its own round 3 keeps main's rounds 0-2 only.
    add("end2", 3, "e3a", at(40));
    add("end2", 3, "e3b", at(41));
    branch({.parent_stream_id = "end2", .branch_point_message_id = "e3a", .name = "deeper"});
    EXPECT_EQ(snapshot_rounds("deeper"), (std::vector<int>{0, 1, 2}));
}

TEST_F(Branching, AParentCycleIsRefused) {
    store().create_stream(SESSION, json{{"id", "x"}, {"name", "x"}, {"parent_stream_id", "y"}});
    store().create_stream(SESSION, json{{"id", "y"}, {"name", "y"}, {"parent_stream_id", "x"}});
    EXPECT_THROW(branching::load_inherited_messages(store(), SESSION, "x"), BranchError);
    store().create_stream(SESSION, json{{"id", "orphan"}, {"name", "orphan"}, {"parent_stream_id", "gone"}});
    EXPECT_THROW(branching::load_inherited_messages(store(), SESSION, "orphan"), StreamNotFound);
}

TEST_F(Branching, TreeListsRootsFirstThenByBranchPoint) {
    three_rounds();
    branch({.parent_stream_id = "main", .branch_point_message_id = "a3", .name = "Alpha"});
    branch({.parent_stream_id = "main", .branch_point_message_id = "a1", .name = "Zulu"});
    store().create_stream(SESSION, json{{"id", "Beta"}, {"name", "Beta"}, {"parent_stream_id", "main"},
                                        {"branch_point_timestamp", nullptr}, {"created_at", at(20, 500)}});
    std::vector<std::string> order;
    for (const json& r : branching::stream_tree(store(), SESSION)) order.push_back(r["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"main", "Zulu", "Beta", "Alpha"}));
    EXPECT_TRUE(branching::stream_tree(store(), "S2").empty());
}

}  // namespace
}  // namespace qv
