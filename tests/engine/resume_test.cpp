// Runs cut off at several points and started again from the files; cancellation; branch streams.
#include <gtest/gtest.h>

#include <set>

#include "backend/session/branching.hpp"
#include "backend/util/time.hpp"
#include "tests/engine/support.hpp"

namespace qv {
namespace {

using testing_support::debate_config;
using testing_support::DebateHarness;
using fakes::CallKind;
using fakes::Failure;
using fakes::ScriptedCall;
using fakes::SeatScript;
using fakes::TurnScript;

// A turn (or synthesis) that takes a moment, so that a stop lands while it is under way.
SeatScript slow_seat() {
    SeatScript s;
    s.turn = [](int) {
        TurnScript t;
        t.delay = std::chrono::milliseconds(20);
        return t;
    };
    s.synthesis_delay = std::chrono::milliseconds(20);
    return s;
}

struct CrashPoint {
    const char* name;
    std::function<bool(const ScriptedCall&)> when;
    std::vector<std::string> statuses_after;  // of the resumed run
};

TEST(Resume, CrashedRunsConcludeWithEveryStoredMessageIntactAndNoDuplicate) {
    const std::vector<CrashPoint> points{
        {"after Phase 1",
         [](const ScriptedCall& c) { return c.kind == CallKind::critique && c.round == 1 && c.seat == "A"; },
         {"phase1", "phase3", "phase4", "phase5", "concluded"}},
        {"mid round 2",
         [](const ScriptedCall& c) { return c.kind == CallKind::critique && c.round == 2 && c.seat == "C"; },
         {"phase1", "phase3", "phase4", "phase5", "concluded"}},
        {"before synthesis", [](const ScriptedCall& c) { return c.kind == CallKind::synthesis; },
         {"phase1", "phase3", "phase4", "phase5", "concluded"}},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        DebateHarness h(debate_config({"A", "B", "C"}, 3));
        for (const char* name : {"A", "B", "C"}) h.panel().set_seat(name, slow_seat());
        bool fired = false;
        auto crashed = h.run("main", [&](const ScriptedCall& c) { return !fired && (fired = point.when(c)); });
        ASSERT_TRUE(crashed.cancelled());
        EXPECT_FALSE(h.store().load_result(h.session_id(), "main"));
        const auto before = h.stored_messages();
        const auto positions_before = h.store().list_phase1_positions(h.session_id());
        ASSERT_EQ(positions_before.size(), 3u);
        const std::size_t calls_before = h.panel().calls(CallKind::critique).size();

        h.clear_events();
        auto resumed = h.run();
        ASSERT_TRUE(resumed.output);
        EXPECT_EQ(h.statuses(), point.statuses_after);
        EXPECT_EQ(h.store().list_phase1_positions(h.session_id()), positions_before);
        EXPECT_EQ(h.panel().calls(CallKind::phase1).size(), 3u);  // positions are never asked for again

        const auto after = h.stored_messages();
        std::set<std::string> ids;
        std::set<std::pair<int, std::string>> turns;
        for (const auto& m : after) {
            EXPECT_TRUE(ids.insert(m.id).second) << "duplicate message " << m.id;
            EXPECT_TRUE(turns.insert({*m.round, m.model_name}).second) << "second turn of " << m.model_name;
        }
        for (const auto& m : before) {
            auto same = std::find(after.begin(), after.end(), m);
            EXPECT_NE(same, after.end()) << "message lost or changed: " << m.id;
        }
        std::set<std::string> tails;
        for (const auto& t : h.store().read_jsonl(h.session_id(), "main", SHORT_TAILS_FILE))
            EXPECT_TRUE(tails.insert(t["message_id"].get<std::string>()).second) << "second short tail";
        EXPECT_TRUE(h.store().load_result(h.session_id(), "main"));

        if (std::string(point.name) == "before synthesis") {
            // The debate had ended: the resumed run goes straight to the synthesis.
            EXPECT_EQ(h.panel().calls(CallKind::critique).size(), calls_before);
            EXPECT_EQ((*h.store().load_result(h.session_id(), "main"))["exit_reason"], "max_rounds");
        }
        if (std::string(point.name) == "mid round 2") {
            // Round 2 stays as far as it got; the resumed run continues with round 3 (C, A, B).
            auto order = h.panel().speaking_order();
            ASSERT_GE(order.size(), 3u);
            EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()), (std::vector<std::string>{"C", "A", "B"}));
        }
    }
}

TEST(Resume, CancellingTheRunStopsAPendingCallAtOnce) {
    DebateHarness h(debate_config({"A", "B", "C"}, 3));
    SeatScript hanging;
    hanging.turn = [](int) {
        TurnScript t;
        t.failure = Failure::hang;
        return t;
    };
    h.panel().set_seat("B", hanging);
    // The hard ceiling is ten minutes: only the cancellation can end this call.
    auto outcome = h.run("main", [](const ScriptedCall& c) { return c.kind == CallKind::critique && c.seat == "B"; });
    EXPECT_TRUE(outcome.cancelled());
    EXPECT_EQ(h.model().in_flight(), 0);
    EXPECT_EQ(h.session_record()["status"], "phase3");
    // A's turn of round 1 is stored whole; nothing of B.
    const auto stored = h.stored_messages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].model_name, "A");
}

TEST(Resume, FollowUpBranchStartsAtPhase3WithItsInstructionOnce) {
    DebateHarness h(debate_config({"A", "B", "C"}, 2));
    ASSERT_TRUE(h.run().output);
    const auto main_messages = h.stored_messages();

    std::string instruction(250, 'x');
    instruction.replace(10, 1, "\n");
    h.store().create_stream(h.session_id(), json{{"id", "F1"},
                                                 {"name", "F1"},
                                                 {"parent_stream_id", "main"},
                                                 {"branch_point_message_id", nullptr},
                                                 {"branch_point_timestamp", nullptr},
                                                 {"branch_reason", "followup"},
                                                 {"branch_instruction", instruction},
                                                 {"status", "idle"},
                                                 {"created_at", now_timestamp()},
                                                 {"updated_at", now_timestamp()}});
    auto config = h.config();
    h.config().consensus.max_rounds = 3;
    h.clear_events();
    ASSERT_TRUE(h.run("F1").output);
    h.config() = config;

    EXPECT_EQ(h.statuses(), (std::vector<std::string>{"phase3", "phase4", "phase5", "concluded"}));
    int logged = 0;
    for (const auto& r : h.store().read_jsonl(h.session_id(), "F1", INTERRUPTS_FILE))
        logged += r.value("applied_at", "") == "branch_start";
    EXPECT_EQ(logged, 1);

    const auto started = h.events("context", "followup_started");
    ASSERT_EQ(started.size(), 1u);
    std::string expected_preview = instruction.substr(0, 200);
    expected_preview[10] = ' ';
    EXPECT_EQ(started[0]["instruction_preview"], expected_preview + "…");
    EXPECT_EQ(started[0]["next_round"], 3);
    EXPECT_EQ(h.events("shorttail").front()["text"], "↪ Follow-up started: " + expected_preview + "…");

    // Every seat gets the instruction in round 3; the branch's own rounds start at 3.
    for (const auto& c : h.panel().calls(CallKind::critique))
        if (c.round == 3) EXPECT_NE(c.system.find(instruction), std::string::npos) << c.seat;
    for (const auto& m : h.stored_messages("F1")) EXPECT_GE(*m.round, 3);
    EXPECT_EQ(h.stored_messages(), main_messages);
}

// The composite scores of a stream's own stored snapshots, in order.
std::vector<double> own_composites(DebateHarness& h, const std::string& stream_id) {
    std::vector<double> out;
    for (const auto& line : h.store().read_jsonl(h.session_id(), stream_id, CONSENSUS_SNAPSHOTS_FILE))
        out.push_back(line["score"]["composite"].get<double>());
    return out;
}

TEST(Resume, BranchRunsContinueFromTheHistoryBeforeTheirBranchPoint) {
    DebateHarness h(debate_config({"A", "B", "C"}, 2));
    ASSERT_TRUE(h.run().output);
    const auto main_messages = h.stored_messages();
    const auto main_scores = own_composites(h, "main");  // rounds 0, 1 and 2
    ASSERT_EQ(main_scores.size(), 3u);
    std::string round2_first;
    for (const auto& m : main_messages)
        if (m.round == 2 && round2_first.empty()) round2_first = m.id;
    ASSERT_FALSE(round2_first.empty());

    struct Case {
        const char* name;
        branching::BranchRequest request;
        std::vector<double> inherited_scores;  // the head of the branch's score history
        int first_round;                       // the branch's first own round
        std::size_t inherited_messages;        // how many of the parent's messages its first prompt sees
    };
    branching::BranchRequest before_all{.parent_stream_id = "main",
                                        .branch_point_timestamp = "2000-01-01T00:00:00.000Z",
                                        .name = "early",
                                        .branch_reason = "what_if",
                                        .branch_instruction = "Start over."};
    branching::BranchRequest mid_round{.parent_stream_id = "main",
                                       .branch_point_message_id = round2_first,
                                       .name = "mid",
                                       .branch_reason = "what_if",
                                       .branch_instruction = "Think again."};
    const std::vector<Case> cases{
        // The Phase 1 positions are the session's, so the disclosure score of round 0 stays the branch's.
        {"a moment before the first message inherits no round", before_all, {main_scores[0]}, 1, 0},
        // Round 2 was cut through: its score is not the branch's, rounds 0 and 1 are.
        {"a message in round 2 keeps the scores of rounds 0 and 1", mid_round, {main_scores[0], main_scores[1]}, 3,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        branching::create_branch(h.store(), h.session_id(), c.request);
        const std::string id = *c.request.name;
        h.config().consensus.max_rounds = c.first_round;
        const std::size_t calls_before = h.panel().calls(CallKind::critique).size();
        const auto outcome = h.run(id);
        ASSERT_TRUE(outcome.output);

        const auto own = h.stored_messages(id);
        ASSERT_FALSE(own.empty());
        EXPECT_EQ(*own.front().round, c.first_round);
        const json result = *h.store().load_result(h.session_id(), id);
        std::vector<double> expected = c.inherited_scores;
        for (double score : own_composites(h, id)) expected.push_back(score);
        const auto history = result["score_history"].get<std::vector<double>>();
        ASSERT_EQ(history.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(history[i], expected[i], 1e-4);  // stored rounded
        // The branch's first prompt sees the parent's history up to the branch point and nothing after it.
        const std::string first_prompt = h.panel().calls(CallKind::critique).at(calls_before).user;
        for (std::size_t i = 0; i < main_messages.size(); ++i)
            EXPECT_EQ(first_prompt.find(main_messages[i].content_full) != std::string::npos, i < c.inherited_messages)
                << main_messages[i].content_full;
        int logged = 0;
        for (const auto& r : h.store().read_jsonl(h.session_id(), id, INTERRUPTS_FILE))
            logged += r.value("applied_at", "") == "branch_start";
        EXPECT_EQ(logged, 1);
    }
    EXPECT_EQ(h.stored_messages(), main_messages);
}

}  // namespace
}  // namespace qv
