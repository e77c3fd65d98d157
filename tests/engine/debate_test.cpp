// Full debates against the scripted panel: statuses, speaking order, events, records and the exits.
#include <gtest/gtest.h>

#include "tests/engine/support.hpp"

namespace qv {
namespace {

using testing_support::debate_config;
using testing_support::DebateHarness;
using fakes::CallKind;
using fakes::SeatScript;
using fakes::TurnScript;

std::vector<std::string> names_of(const std::vector<json>& events, const char* key = "model_name") {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e[key].get<std::string>());
    return out;
}

TEST(Debate, FreshRunGoesThroughEveryPhaseInRotatingOrder) {
    DebateHarness h(debate_config({"A", "B", "C"}, 2));
    auto outcome = h.run();
    ASSERT_TRUE(outcome.output.has_value());

    EXPECT_EQ(h.statuses(), (std::vector<std::string>{"phase1", "phase2", "phase3", "phase4", "phase5", "concluded"}));
    EXPECT_EQ(h.panel().speaking_order(), (std::vector<std::string>{"A", "B", "C", "B", "C", "A"}));

    // Every Phase 3 turn: started before ended, ended with a duration.
    std::vector<json> phase3_thinking;
    for (const auto& e : h.events("phase"))
        if (e.contains("phase") && e["phase"] == 3) phase3_thinking.push_back(e);
    ASSERT_EQ(phase3_thinking.size(), 12u);
    for (std::size_t i = 0; i < phase3_thinking.size(); i += 2) {
        EXPECT_EQ(phase3_thinking[i]["kind"], "model_thinking_started");
        EXPECT_EQ(phase3_thinking[i + 1]["kind"], "model_thinking_ended");
        EXPECT_EQ(phase3_thinking[i]["model_name"], phase3_thinking[i + 1]["model_name"]);
        EXPECT_TRUE(phase3_thinking[i + 1].contains("duration_ms"));
        EXPECT_EQ(phase3_thinking[i + 1]["success"], true);
    }

    // Positions and turns on main; the synthesis on no channel.
    const auto& main = h.events("main");
    ASSERT_EQ(main.size(), 9u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(main[static_cast<std::size_t>(i)]["role"], "phase1_position");
    for (const auto& channel : ALL_CHANNELS)
        for (const auto& e : h.events(std::string(channel))) EXPECT_NE(e.value("role", ""), "synthesis");

    // Snapshots 0, 1, 2: the disclosure before any turn score.
    const auto& consensus = h.events("consensus");
    ASSERT_FALSE(consensus.empty());
    EXPECT_EQ(consensus.front()["round"], 0);
    EXPECT_FALSE(consensus.front().contains("kind"));
    EXPECT_EQ(h.events("consensus", "turn_score").size(), 6u);
    const auto snapshots = h.store().read_jsonl(h.session_id(), "main", CONSENSUS_SNAPSHOTS_FILE);
    ASSERT_EQ(snapshots.size(), 3u);
    EXPECT_EQ(snapshots[2]["round"], 2);

    // One short tail per published message.
    EXPECT_EQ(h.store().read_jsonl(h.session_id(), "main", SHORT_TAILS_FILE).size(), 9u);
    EXPECT_EQ(h.events("shorttail").size(), 9u);

    auto result = h.store().load_result(h.session_id(), "main");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["exit_reason"], "max_rounds");
    EXPECT_EQ((*result)["synthesiser"], "A");
    EXPECT_EQ((*result)["score_history"].size(), 3u);
    EXPECT_EQ(h.session_record()["status"], "concluded");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using testing_support::debate_config;
using testing_support::DebateHarness;
using fakes::CallKind;
using fakes::Failure;
using fakes::ScriptedCall;
using fakes::ScriptedPanel;
using fakes::SeatScript;
using fakes::TurnScript;

// How often `text` occurs in the critique prompts of `seat` (all rounds, first attempts).
int occurrences(const ScriptedPanel& panel, const std::string& seat, const std::string& text, int round = 0) {
    int n = 0;
    for (const auto& c : panel.calls(CallKind::critique)) {
        if (c.seat != seat || c.attempt != 1 || (round && c.round != round)) continue;
        for (auto at = c.system.find(text); at != std::string::npos; at = c.system.find(text, at + 1)) ++n;
    }
    return n;
}

SeatScript ready_from(int round) {
    SeatScript s;
    s.turn = [round](int r) {
        TurnScript t;
        t.consensus_ready = r >= round;
        return t;
    };
    return s;
}

std::string exit_reason(DebateHarness& h, const std::string& stream = "main") {
    auto result = h.store().load_result(h.session_id(), stream);
    return result ? (*result)["exit_reason"].get<std::string>() : std::string("(no result)");
}

int rounds_run(DebateHarness& h) {
    int highest = 0;
    for (const auto& m : h.stored_messages()) highest = std::max(highest, m.round.value_or(0));
    return highest;
}

TEST(Debate, UserInstructionReachesEachMemberOnceAndSkipsConvergenceOfItsRounds) {
    DebateHarness h(debate_config({"A", "B", "C"}, 6));
    for (const char* name : {"A", "B", "C"}) h.panel().set_seat(name, ready_from(2));
    bool posted = false;
    auto outcome = h.run("main", [&](const ScriptedCall& call) {
        if (!posted && call.kind == CallKind::critique && call.round == 2) {
            h.interrupt({{"content", "Quantify the maintenance costs."}});
            posted = true;
        }
        return false;
    });
    ASSERT_TRUE(outcome.output);
    // B spoke first in round 2 (before the instruction existed): it gets it in round 3.
    EXPECT_EQ(occurrences(h.panel(), "C", "Quantify the maintenance costs.", 2), 1);
    EXPECT_EQ(occurrences(h.panel(), "A", "Quantify the maintenance costs.", 2), 1);
    EXPECT_EQ(occurrences(h.panel(), "B", "Quantify the maintenance costs.", 3), 1);
    for (const char* name : {"A", "B", "C"}) EXPECT_EQ(occurrences(h.panel(), name, "Quantify the maintenance costs."), 1);
    const auto delivered = h.events("phase", "instruction_delivered");
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[2]["model_name"], "B");
    EXPECT_EQ(delivered[2]["round"], 3);
    // Everyone is ready from round 2, but rounds 2 and 3 carried deliveries: the exit comes at round 4.
    EXPECT_EQ(exit_reason(h), "autonomous");
    EXPECT_EQ(rounds_run(h), 4);
}

TEST(Debate, TargetedAndRepeatedInstructions) {
    DebateHarness h(debate_config({"A", "B", "C"}, 2));
    h.interrupt({{"target", json::array({"A", "C"})}, {"content", "Look at the tolls."}, {"timestamp", "2026-01-01T10:00:00.000Z"}});
    // The same text sent twice at different moments is two instructions.
    h.interrupt({{"content", "Be brief."}, {"timestamp", "2026-01-01T10:00:01.000Z"}});
    h.interrupt({{"content", "Be brief."}, {"timestamp", "2026-01-01T10:00:02.000Z"}});
    ASSERT_TRUE(h.run().output);
    EXPECT_EQ(occurrences(h.panel(), "A", "Look at the tolls."), 1);
    EXPECT_EQ(occurrences(h.panel(), "C", "Look at the tolls."), 1);
    EXPECT_EQ(occurrences(h.panel(), "B", "Look at the tolls."), 0);
    for (const char* name : {"A", "B", "C"}) {
        EXPECT_EQ(occurrences(h.panel(), name, "Be brief.", 1), 2) << name;
        EXPECT_EQ(occurrences(h.panel(), name, "Be brief."), 2) << name;
    }
}

TEST(Debate, ModeChangesOnlyByTwoVotes) {
    for (int voters : {1, 2}) {
        DebateHarness h(debate_config({"A", "B", "C"}, 2));
        for (int i = 0; i < voters; ++i) {
            SeatScript s;
            s.turn = [](int r) {
                TurnScript t;
                if (r == 1) t.suggest_mode = "compact";
                return t;
            };
            h.panel().set_seat(i == 0 ? "A" : "B", s);
        }
        ASSERT_TRUE(h.run().output);
        const bool compact_in_round_2 = occurrences(h.panel(), "B", "DIALOGUE MODE — COMPACT", 2) > 0;
        std::vector<json> changes;
        for (const auto& r : h.store().read_jsonl(h.session_id(), "main", INTERRUPTS_FILE))
            if (r["kind"] == "mode_change") changes.push_back(r);
        auto result = *h.store().load_result(h.session_id(), "main");
        if (voters == 2) {
            EXPECT_TRUE(compact_in_round_2);
            ASSERT_EQ(changes.size(), 1u);
            EXPECT_EQ(changes[0]["voted_by"], 2);
            EXPECT_EQ(changes[0]["from"], "full");
            EXPECT_EQ(result["dialogue_mode_history"], json::array({"full", "compact"}));
        } else {
            EXPECT_FALSE(compact_in_round_2);
            EXPECT_TRUE(changes.empty());
            EXPECT_EQ(result["dialogue_mode_history"], json::array({"full"}));
        }
    }
}

TEST(Debate, StallExitNeedsTwoStallVerdictsWithoutProceedBetween) {
    struct Case {
        std::vector<std::string> verdicts;
        std::string reason;
        int rounds;
    };
    const std::vector<Case> cases{
        {{"stall_exit", "stall_exit"}, "stall", 2},
        {{"stall_exit", "stall_warning"}, "stall", 2},
        {{"stall_exit", "proceed", "stall_exit", "proceed"}, "max_rounds", 4},
    };
    for (const auto& c : cases) {
        DebateHarness h(debate_config({"A", "B", "C"}, 4));
        h.panel().set_moderator([&c](int round) {
            const auto i = static_cast<std::size_t>(round - 1);
            return ScriptedPanel::verdict(i < c.verdicts.size() ? c.verdicts[i] : "proceed");
        });
        ASSERT_TRUE(h.run().output);
        EXPECT_EQ(exit_reason(h), c.reason) << c.verdicts.size();
        EXPECT_EQ(rounds_run(h), c.rounds);
        EXPECT_EQ(h.events("context", "moderator_verdict").size(), static_cast<std::size_t>(c.rounds));
    }
}

TEST(Debate, PauseInterruptEndsTheDebateAtTheRoundEnd) {
    DebateHarness h(debate_config({"A", "B", "C"}, 6));
    bool posted = false;
    ASSERT_TRUE(h.run("main", [&](const ScriptedCall& call) {
                      if (!posted && call.kind == CallKind::critique && call.round == 2) {
                          h.interrupt({{"kind", "pause"}});
                          posted = true;
                      }
                      return false;
                  })
                    .output);
    EXPECT_EQ(exit_reason(h), "stall");
    EXPECT_EQ(rounds_run(h), 2);
}

TEST(Debate, AutonomousEndWhenAllAreReady) {
    {
        DebateHarness h(debate_config({"A", "B", "C"}, 4));
        for (const char* name : {"A", "B", "C"}) h.panel().set_seat(name, ready_from(1));
        ASSERT_TRUE(h.run().output);
        EXPECT_EQ(exit_reason(h), "autonomous");
        EXPECT_EQ(rounds_run(h), 1);
    }
}

TEST(Debate, AutonomousEndWaitsForASkippedMember) {
    {
        DebateHarness h(debate_config({"A", "B", "C"}, 4));
        for (const char* name : {"A", "B"}) h.panel().set_seat(name, ready_from(1));
        SeatScript c = ready_from(1);
        c.turn = [](int r) {
            TurnScript t;
            t.consensus_ready = true;
            if (r == 1) t.failure = Failure::truncated;  // skipped in round 1
            return t;
        };
        h.panel().set_seat("C", c);
        ASSERT_TRUE(h.run().output);
        EXPECT_EQ(exit_reason(h), "autonomous");
        EXPECT_EQ(rounds_run(h), 2);
    }
}

TEST(Debate, FailingMembersAreRetriedSkippedAndFlaggedImpaired) {
    DebateHarness h(debate_config({"A", "B", "C"}, 5));
    SeatScript cut;  // a permanent error: skipped at once, every round
    cut.turn = [](int) {
        TurnScript t;
        t.failure = Failure::truncated;
        return t;
    };
    h.panel().set_seat("B", cut);
    SeatScript flaky;  // a rejected key in round 1 only: four attempts, then a skip
    flaky.turn = [](int r) {
        TurnScript t;
        if (r == 1) t.failure = Failure::reject_key;
        return t;
    };
    h.panel().set_seat("C", flaky);
    ASSERT_TRUE(h.run().output);

    // B: three turns, one attempt each, then never called again.
    int b_calls = 0;
    for (const auto& c : h.panel().calls(CallKind::critique)) b_calls += c.seat == "B";
    EXPECT_EQ(b_calls, 3);
    int b_skips = 0;
    for (const auto& e : h.events("context", "turn_permanent_skip")) b_skips += e["model_name"] == "B";
    EXPECT_EQ(b_skips, 3);

    // C in round 1: retries 1, 2, 3 of 4 with 60, 120, 300 s announced, then one skip.
    const auto retries = h.events("context", "turn_retry");
    ASSERT_EQ(retries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(retries[static_cast<std::size_t>(i)]["model_name"], "C");
        EXPECT_EQ(retries[static_cast<std::size_t>(i)]["attempt"], i + 1);
        EXPECT_EQ(retries[static_cast<std::size_t>(i)]["total_attempts"], 4);
    }
    EXPECT_EQ(retries[0]["delay_seconds"], 60);
    EXPECT_EQ(retries[2]["delay_seconds"], 300);
    EXPECT_EQ(retries[1]["message"], "C retrying (attempt 2/4): ModelAuthError: Anthropic rejected the key (401). Next try in 2 min.");
    bool c_exhausted = false;
    for (const auto& e : h.events("context", "turn_permanent_skip"))
        if (e["model_name"] == "C") c_exhausted = e["error"].get<std::string>().rfind("exhausted 4 attempts: ModelAuthError", 0) == 0;
    EXPECT_TRUE(c_exhausted);

    auto result = *h.store().load_result(h.session_id(), "main");
    EXPECT_EQ(result["skipped_models"], json::array({"B", "C"}));
    EXPECT_EQ(result["exit_reason"], "max_rounds");
}

TEST(Debate, AllMembersImpairedEndsWithStall) {
    auto config = debate_config({"A", "B"}, 6);
    config.phase3.max_consecutive_skips_before_flag = 2;
    DebateHarness h(config);
    SeatScript cut;
    cut.turn = [](int) {
        TurnScript t;
        t.failure = Failure::permanent;
        return t;
    };
    h.panel().set_seat("A", cut);
    h.panel().set_seat("B", cut);
    ASSERT_TRUE(h.run().output);
    auto result = *h.store().load_result(h.session_id(), "main");
    EXPECT_EQ(result["exit_reason"], "stall");
    EXPECT_EQ(result["exit_explanation"], "All panel members flagged as impaired.");
    EXPECT_TRUE(h.stored_messages().empty());
    // No turn succeeded: the moderator was never asked.
    EXPECT_TRUE(h.panel().calls(CallKind::moderator).empty());
}

TEST(Debate, Phase1FailureBlocksAndARetryRunsOnlyTheMissingMember) {
    DebateHarness h(debate_config({"A", "B", "C"}, 1));
    SeatScript bad;
    bad.position.failure = Failure::reject_key;
    h.panel().set_seat("B", bad);
    auto first = h.run();
    const auto failed = first.error_as<Phase1Failed>();
    ASSERT_EQ(failed.failures().size(), 1u);
    EXPECT_EQ(failed.failures()[0].member_name, "B");
    EXPECT_EQ(failed.failures()[0].error_name, "ModelAuthError");
    EXPECT_EQ(h.statuses(), (std::vector<std::string>{"phase1", "phase1_blocked"}));
    EXPECT_EQ(h.events("main").size(), 2u);
    EXPECT_EQ(h.events("shorttail").size(), 2u);
    EXPECT_TRUE(h.store().read_jsonl(h.session_id(), "main", CONSENSUS_SNAPSHOTS_FILE).empty());
    EXPECT_EQ(h.session_record()["status"], "phase1_blocked");
    const auto ended = h.events("phase", "model_thinking_ended");
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[1]["success"], false);
    EXPECT_EQ(ended[1]["error"], "Anthropic rejected the key (401)");

    h.panel().set_seat("B", SeatScript{});
    h.clear_events();
    ASSERT_TRUE(h.run().output);
    int phase1_calls_for_b = 0, phase1_calls = 0;
    for (const auto& c : h.panel().calls(CallKind::phase1)) {
        ++phase1_calls;
        phase1_calls_for_b += c.seat == "B";
    }
    EXPECT_EQ(phase1_calls, 4);  // A, B (failed), C; then B again
    EXPECT_EQ(phase1_calls_for_b, 2);
    // The reused positions are published again but keep their single short-tail entry.
    EXPECT_EQ(h.events("main").size(), 3u + 3u);
    std::map<std::string, int> tails;
    for (const auto& e : h.store().read_jsonl(h.session_id(), "main", SHORT_TAILS_FILE)) ++tails[e["message_id"]];
    for (const auto& [id, n] : tails) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(tails.size(), 3u + 3u);
}

TEST(Debate, SharedQuestionsPauseAfterPhase1AndTheResumedRunDoesNotStopAgain) {
    DebateHarness h(debate_config({"A", "B", "C"}, 1));
    SeatScript a, b;
    a.position.questions = {"Is the budget fixed or flexible?"};
    b.position.questions = {"What budget is available, and is it fixed?"};
    h.panel().set_seat("A", a);
    h.panel().set_seat("B", b);
    auto first = h.run();
    const auto pause = first.error_as<ClarificationPauseRequested>();
    EXPECT_EQ(pause.source(), "phase1_5");
    ASSERT_EQ(pause.questions().size(), 1u);
    EXPECT_EQ(pause.questions()[0].question, "What budget is available, and is it fixed?");
    EXPECT_EQ(pause.questions()[0].asked_by, (std::vector<std::string>{"A", "B"}));
    const auto events = h.events("context", "clarification_pause");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["source"], "phase1_5");
    EXPECT_TRUE(h.panel().calls(CallKind::critique).empty());

    h.interrupt({{"content", "The budget is fixed at 40 million."}});
    h.clear_events();
    auto second = h.run();
    ASSERT_TRUE(second.output);
    EXPECT_TRUE(h.events("context", "clarification_pause").empty());
    EXPECT_EQ(occurrences(h.panel(), "A", "The budget is fixed at 40 million."), 1);
}

TEST(Debate, OneMemberAskingDoesNotPause) {
    DebateHarness h(debate_config({"A", "B", "C"}, 1));
    SeatScript a;
    a.position.questions = {"Is the budget fixed or flexible?"};
    h.panel().set_seat("A", a);
    EXPECT_TRUE(h.run().output);
}

TEST(Debate, ModeratorClarificationPausesOnceForTheSameQuestions) {
    DebateHarness h(debate_config({"A", "B", "C"}, 3));
    h.panel().set_moderator([](int round) {
        if (round == 1) return ScriptedPanel::verdict("proceed");
        return ScriptedPanel::verdict("clarification_pause",
                                      {{"clarification_questions", json::array({"Which bridge site is meant?"})}});
    });
    auto first = h.run();
    const auto pause = first.error_as<ClarificationPauseRequested>();
    EXPECT_EQ(pause.source(), "phase3_moderator");
    EXPECT_EQ(pause.questions()[0].asked_by, (std::vector<std::string>{"moderator"}));
    const auto events = h.events("context", "clarification_pause");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["round"], 2);

    h.clear_events();
    ASSERT_TRUE(h.run().output);  // round 3 asks the same question again: no second stop
    EXPECT_TRUE(h.events("context", "clarification_pause").empty());
    EXPECT_EQ(rounds_run(h), 3);
}

TEST(Debate, CompressionStartsAtRoundFourAndOnlyAboveTheSoftLimit) {
    auto config = debate_config({"A", "B", "C"}, 5);
    for (auto& s : config.panel) s.model = "test-model";  // a 100000-token window: soft limit 47952
    DebateHarness h(config);
    for (const char* name : {"A", "B", "C"}) {
        SeatScript s;
        s.turn = [](int) {
            TurnScript t;
            t.padding_words = 6000;
            return t;
        };
        h.panel().set_seat(name, s);
    }
    ASSERT_TRUE(h.run().output);
    const auto compressions = h.events("context", "dialogue_compression");
    ASSERT_FALSE(compressions.empty());
    EXPECT_EQ(compressions[0]["round"], 4);
    EXPECT_EQ(compressions[0]["compressed_round_count"], 1);
    EXPECT_EQ(compressions[0]["digest_range"], json::array({1, 1}));
    EXPECT_EQ(compressions[0]["soft_limit"], 47952);
    EXPECT_GT(compressions[0]["total_tokens_before"].get<int>(), 47952);
    // The store keeps every turn; round 4 prompts saw the digest in place of round 1.
    EXPECT_EQ(h.stored_messages().size(), 15u);
    bool digest_seen = false;
    for (const auto& c : h.panel().calls(CallKind::critique))
        if (c.round == 4) digest_seen = digest_seen || c.user.find("── compressed_digest earlier rounds (") != std::string::npos;
    EXPECT_TRUE(digest_seen);
}

TEST(Debate, SynthesisFallsBackAndKeepsTheDesignatedSynthesiser) {
    AppConfig config = debate_config({"A", "B"}, 1);
    config.panel.push_back(testing_support::seat("C", Provider::anthropic, "claude-opus-4-7"));
    DebateHarness h(config);
    SeatScript c;
    c.synthesis_failure = Failure::reject_key;
    h.panel().set_seat("C", c);
    auto outcome = h.run();
    ASSERT_TRUE(outcome.output);
    EXPECT_EQ(outcome.output->exit_reason, ExitReason::max_rounds);  // the model claimed "consensus"
    auto result = *h.store().load_result(h.session_id(), "main");
    EXPECT_EQ(result["synthesiser"], "C");
    EXPECT_EQ(result["synthesised_by"], "A");
    EXPECT_EQ(result["output"]["exit_reason"], "max_rounds");
    json ended;
    for (const auto& e : h.events("phase", "model_thinking_ended"))
        if (e["phase"] == 5) ended = e;
    EXPECT_EQ(ended["model_name"], "C");
    EXPECT_EQ(ended["success"], false);
    EXPECT_EQ(ended["error"], "ModelAuthError: Anthropic rejected the key (401)");
    EXPECT_TRUE(ended.contains("duration_ms"));
}

TEST(Debate, NoSeatCanSynthesiseFailsWithoutAResult) {
    DebateHarness h(debate_config({"A", "B"}, 1));
    SeatScript bad;
    bad.synthesis_failure = Failure::transient;
    h.panel().set_seat("A", bad);
    h.panel().set_seat("B", bad);
    auto outcome = h.run();
    EXPECT_STREQ(outcome.error_as<ModelError>().what(), "All panel members failed as synthesisers. Aborting Phase 5.");
    EXPECT_FALSE(h.store().load_result(h.session_id(), "main"));
    EXPECT_EQ(h.session_record()["status"], "phase5");
}

}  // namespace
}  // namespace qv
