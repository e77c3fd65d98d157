// Runs cut off at several points and started again from the files; cancellation; branch streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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
            // Round 2 is finished by C, the seat that had not spoken; then round 3 (C, A, B).
            auto order = h.panel().speaking_order();
            ASSERT_GE(order.size(), 3u);
            EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()), (std::vector<std::string>{"C", "A", "B"}));
        }
    }
}

// Rewrites the stream's short-tail journal without the entry of one message, as a crash between
// storing a turn and storing its summary leaves it.
void drop_short_tail(DebateHarness& h, const std::string& message_id) {
    const auto tails = h.store().read_jsonl(h.session_id(), "main", SHORT_TAILS_FILE);
    std::filesystem::remove(h.store().stream_dir(h.session_id(), "main") / SHORT_TAILS_FILE);
    for (const auto& t : tails)
        if (t["message_id"] != message_id) h.store().append_short_tail(h.session_id(), "main", t);
}

// The model pairs of a stored snapshot, in the order the scorer took them.
std::vector<std::string> scored_pairs(const json& snapshot) {
    std::vector<std::string> pairs;
    for (const auto& p : snapshot["score"]["pairwise_similarities"])
        pairs.push_back(p["model_a"].get<std::string>() + "/" + p["model_b"].get<std::string>());
    return pairs;
}

TEST(Resume, ARoundCutOffIsFinishedByTheSeatsThatHadNotSpokenThenScoredOnce) {
    // Seat names out of alphabetical order: the store lists positions by file name, a run by panel order.
    const std::vector<std::string> seats{"Zed", "Amy", "Kim"};
    struct Case {
        const char* name;
        int round;             // the round the crash cuts through
        std::string cut_at;    // the seat whose turn is under way when the process dies
        bool lose_short_tail;  // the last stored turn's summary was never written
    };
    // Rotating order: round 1 Zed Amy Kim, round 2 Amy Kim Zed, round 3 Kim Zed Amy.
    const std::vector<Case> cases{
        {"two of three turns of round 2 stored", 2, "Zed", false},
        {"a stored turn without its short tail", 2, "Zed", true},
        {"cut in the last round", 3, "Amy", false},
        {"cut at the round's first turn", 2, "Amy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DebateHarness h(debate_config(seats, 3));
        for (const auto& name : seats) h.panel().set_seat(name, slow_seat());
        h.interrupt(json{{"content", "Weigh the maintenance costs."}});  // posted before the run
        bool fired = false;
        auto crashed = h.run("main", [&](const ScriptedCall& call) {
            return !fired && (fired = call.kind == CallKind::critique && call.round == c.round && call.seat == c.cut_at);
        });
        ASSERT_TRUE(crashed.cancelled());
        const auto before = h.stored_messages();
        ASSERT_FALSE(before.empty());
        if (c.lose_short_tail) drop_short_tail(h, before.back().id);

        ASSERT_TRUE(h.run().output);

        // Every seat spoke exactly once in every round, and no round lies past max_rounds.
        std::map<int, std::multiset<std::string>> speakers;
        for (const auto& m : h.stored_messages()) speakers[*m.round].insert(m.model_name);
        ASSERT_EQ(speakers.size(), 3u);
        for (const auto& [round, names] : speakers) {
            EXPECT_LE(round, 3);
            EXPECT_EQ(names, (std::multiset<std::string>{"Amy", "Kim", "Zed"})) << "round " << round;
        }
        // The cut round was asked of each seat once over both runs (first attempts), then judged once.
        std::multiset<std::string> asked;
        for (const auto& call : h.panel().calls(CallKind::critique))
            if (call.round == c.round && call.attempt == 1) asked.insert(call.seat);
        EXPECT_EQ(asked, (std::multiset<std::string>{"Amy", "Kim", "Zed"}));
        int verdicts = 0;
        for (const auto& call : h.panel().calls(CallKind::moderator)) verdicts += call.round == c.round;
        EXPECT_EQ(verdicts, 1);

        // One snapshot per round, each scoring the seats in panel order.
        std::vector<int> snapshot_rounds;
        for (const auto& line : h.store().read_jsonl(h.session_id(), "main", CONSENSUS_SNAPSHOTS_FILE)) {
            snapshot_rounds.push_back(line["round"].get<int>());
            EXPECT_EQ(scored_pairs(line), (std::vector<std::string>{"Zed/Amy", "Zed/Kim", "Amy/Kim"}))
                << "round " << line["round"];
        }
        EXPECT_EQ(snapshot_rounds, (std::vector<int>{0, 1, 2, 3}));

        // The instruction reached each seat once, over both runs.
        std::multiset<std::string> delivered;
        for (const auto& e : h.events("phase", "instruction_delivered")) delivered.insert(e["model_name"]);
        EXPECT_EQ(delivered, (std::multiset<std::string>{"Amy", "Kim", "Zed"}));

        // Every turn has exactly one short tail.
        std::multiset<std::string> tails;
        for (const auto& t : h.store().read_jsonl(h.session_id(), "main", SHORT_TAILS_FILE))
            tails.insert(t["message_id"].get<std::string>());
        for (const auto& m : h.stored_messages()) EXPECT_EQ(tails.count(m.id), 1u) << m.model_name << " " << *m.round;
    }
}

TEST(Resume, ARoundScoredButNotJudgedIsJudgedOnceBeforeTheDebateGoesOn) {
    // The process dies while the moderator judges round 2, after the round's score was stored. The
    // stall verdict of round 1 still counts after the restart, and round 2's verdict ends the debate.
    struct Case {
        const char* name;
        std::vector<std::string> verdicts;  // per round
        std::string reason;
        int rounds;
    };
    const std::vector<Case> cases{
        {"two stall verdicts across the crash", {"stall_exit", "stall_exit", "stall_exit"}, "stall", 2},
        {"proceed on both sides", {"proceed", "proceed", "proceed"}, "max_rounds", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DebateHarness h(debate_config({"A", "B", "C"}, 3));
        // The verdict takes a moment, so that the stop lands while it is asked for.
        h.panel().set_moderator(
            [&c](int round) { return fakes::ScriptedPanel::verdict(c.verdicts[static_cast<std::size_t>(round - 1)]); },
            std::chrono::milliseconds(20));
        bool fired = false;
        auto crashed = h.run("main", [&](const ScriptedCall& call) {
            return !fired && (fired = call.kind == CallKind::moderator && call.round == 2);
        });
        ASSERT_TRUE(crashed.cancelled());

        ASSERT_TRUE(h.run().output);
        EXPECT_EQ((*h.store().load_result(h.session_id(), "main"))["exit_reason"], c.reason);
        std::set<int> rounds;
        for (const auto& m : h.stored_messages()) rounds.insert(*m.round);
        EXPECT_EQ(static_cast<int>(rounds.size()), c.rounds);

        // Each round judged once in the log, round 2 by the restarted run.
        std::vector<int> judged;
        for (const auto& r : h.store().read_jsonl(h.session_id(), "main", INTERRUPTS_FILE))
            if (r["kind"] == "round_verdict") judged.push_back(r["round"].get<int>());
        std::vector<int> expected;
        for (int r = 1; r <= c.rounds; ++r) expected.push_back(r);
        EXPECT_EQ(judged, expected);
        // Every round scored once.
        std::vector<int> snapshot_rounds;
        for (const auto& line : h.store().read_jsonl(h.session_id(), "main", CONSENSUS_SNAPSHOTS_FILE))
            snapshot_rounds.push_back(line["round"].get<int>());
        expected.insert(expected.begin(), 0);
        EXPECT_EQ(snapshot_rounds, expected);
    }
}

TEST(Resume, ADialogueModeConfirmedBeforeTheCrashHoldsAfterIt) {
    DebateHarness h(debate_config({"A", "B", "C"}, 3));
    for (const char* name : {"A", "B", "C"}) h.panel().set_seat(name, slow_seat());
    h.panel().set_moderator([](int round) {
        return round == 1 ? fakes::ScriptedPanel::verdict("mode_confirm", {{"suggested_mode", "compact"}})
                          : fakes::ScriptedPanel::verdict("proceed");
    });
    bool fired = false;
    auto crashed = h.run("main", [&](const ScriptedCall& call) {
        return !fired && (fired = call.kind == CallKind::critique && call.round == 2 && call.seat == "C");
    });
    ASSERT_TRUE(crashed.cancelled());

    auto resumed = h.run();
    ASSERT_TRUE(resumed.output);
    EXPECT_EQ((*h.store().load_result(h.session_id(), "main"))["dialogue_mode_history"],
              json::array({"full", "compact"}));
}

TEST(Resume, APauseEndsOneRunOnly) {
    DebateHarness h(debate_config({"A", "B", "C"}, 4));
    h.interrupt(json{{"kind", "pause"}});
    ASSERT_TRUE(h.run().output);
    EXPECT_EQ((*h.store().load_result(h.session_id(), "main"))["exit_reason"], "stall");
    ASSERT_EQ(*h.stored_messages().back().round, 1);

    // The next run goes on past round 2: the pause was honoured already. A pause sent during it (in
    // round 3) still ends it at that round's end.
    bool posted = false;
    ASSERT_TRUE(h.run("main", [&](const ScriptedCall& call) {
                     if (!posted && call.kind == CallKind::critique && call.round == 3) {
                         h.interrupt(json{{"kind", "pause"}});
                         posted = true;
                     }
                     return false;
                 }).output);
    EXPECT_EQ((*h.store().load_result(h.session_id(), "main"))["exit_reason"], "stall");
    EXPECT_EQ(*h.stored_messages().back().round, 3);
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

    // Every live event of the branch's run names the branch, so a page showing main tells them apart.
    for (auto channel : ALL_CHANNELS) {
        for (const auto& e : h.events(std::string(channel)))
            EXPECT_EQ(e.value("stream_id", ""), "F1") << channel << ": " << e.dump();
    }
    // The stored snapshots keep their own shape.
    for (const auto& line : h.store().read_jsonl(h.session_id(), "F1", CONSENSUS_SNAPSHOTS_FILE))
        EXPECT_FALSE(line.contains("stream_id"));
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
