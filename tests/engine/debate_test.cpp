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
