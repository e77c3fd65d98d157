// Scores that do not measure agreement (one member, or no contradiction judge) never end a debate
// by consensus or plateau, and the run says so on the context channel.
#include <gtest/gtest.h>

#include "backend/settings/secret_store.hpp"
#include "tests/engine/support.hpp"

namespace qv {
namespace {

using testing_support::debate_config;
using testing_support::DebateHarness;

std::string exit_reason(DebateHarness& h) {
    auto result = h.store().load_result(h.session_id(), "main");
    return result ? (*result)["exit_reason"].get<std::string>() : std::string("(no result)");
}

int rounds_run(DebateHarness& h) {
    int highest = 0;
    for (const auto& m : h.stored_messages()) highest = std::max(highest, m.round.value_or(0));
    return highest;
}

// A configuration in which any measured score of an agreeing panel ends the rounds at once.
AppConfig eager_config(const std::vector<std::string>& names, int max_rounds) {
    AppConfig config = debate_config(names, max_rounds);
    config.consensus.threshold = 0.3;
    config.consensus.min_agreement_rounds = 2;
    config.consensus.saturation_window = 2;
    config.consensus.saturation_epsilon = 1.0;
    return config;
}

// Takes the Anthropic key away for the scope (the judge then has none) and puts it back.
class WithoutAnthropicKey {
public:
    WithoutAnthropicKey() : key_(get_key("anthropic")) { delete_key("anthropic"); }
    ~WithoutAnthropicKey() {
        if (key_) set_key("anthropic", *key_);
    }

private:
    std::optional<std::string> key_;
};

TEST(DegradedConsensus, AJudgelessPanelNeverExitsByConsensus) {
    struct Case {
        const char* name;
        bool judge_has_key;
        const char* exit;
        int rounds;
    };
    for (const Case& c : {Case{"judged", true, "consensus", 1}, Case{"no_judge", false, "max_rounds", 3}}) {
        SCOPED_TRACE(c.name);
        std::optional<WithoutAnthropicKey> no_key;
        if (!c.judge_has_key) no_key.emplace();
        DebateHarness h(eager_config({"A", "B", "C"}, 3));
        ASSERT_TRUE(h.run().output);
        EXPECT_EQ(exit_reason(h), c.exit);
        EXPECT_EQ(rounds_run(h), c.rounds);

        const auto warnings = h.events("context", "consensus_unmeasured");
        if (c.judge_has_key) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        // Said once, at the disclosure, not after every round.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0]["round"], 0);
        EXPECT_EQ(warnings[0]["reason"], "nli_unavailable");
        EXPECT_EQ(warnings[0]["severity"], "warning");
        EXPECT_NE(warnings[0]["message"].get<std::string>().find("text similarity alone"), std::string::npos);
        const auto snapshots = h.store().read_jsonl(h.session_id(), "main", CONSENSUS_SNAPSHOTS_FILE);
        ASSERT_EQ(snapshots.size(), 4u);
        for (const auto& s : snapshots) EXPECT_EQ(s["score"]["nli_unavailable"], true);
    }
}

TEST(DegradedConsensus, OneSeatRunsToTheRoundCap) {
    DebateHarness h(eager_config({"Solo"}, 3));
    ASSERT_TRUE(h.run().output);
    EXPECT_EQ(exit_reason(h), "max_rounds");
    EXPECT_EQ(rounds_run(h), 3);
    const auto warnings = h.events("context", "consensus_unmeasured");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["reason"], "single_seat");
}

TEST(DegradedConsensus, AResumedRunCountsOnlyMeasuredScores) {
    // The first run is cut after round 1 with the judge gone; the resumed run has it back. The
    // restored unmeasured scores must not count towards the two agreeing rounds.
    DebateHarness h(eager_config({"A", "B"}, 4));
    {
        WithoutAnthropicKey no_key;
        auto first = h.run("main", [](const fakes::ScriptedCall& call) {
            return call.kind == fakes::CallKind::critique && call.round == 2;
        });
        ASSERT_TRUE(first.cancelled());
    }
    ASSERT_TRUE(h.run().output);
    EXPECT_EQ(exit_reason(h), "consensus");
    // Rounds 0 and 1 unmeasured; rounds 2 and 3 measured and agreeing.
    EXPECT_EQ(rounds_run(h), 3);
}

}  // namespace
}  // namespace qv
