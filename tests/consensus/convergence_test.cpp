// The composite formula on its worked values, the cosine, the snapshot form, and the exit rules.
#include <gtest/gtest.h>

#include <optional>

#include "backend/consensus/consensus_scorer.hpp"

namespace qv {
namespace {

struct CompositeCase {
    double mean_cosine;
    double contradiction_rate;
    EmbeddingsProvider provider;
    // The expected composite_score is compared after rounding.
    double expected;  // to 4 decimals
};

TEST(Composite, WorkedValues) {
    for (const CompositeCase& c : {
             // With a floor of 0.6, a cosine of 0.9 deflates to (0.9 − 0.6) / 0.4 = 0.75. Times
             // 0.35 that is 0.2625, plus 0.65 with no contradiction, giving 0.9125. A cosine of
             // 0.55 sits under the floor and leaves 0.65. For voyage, 0.91 giving 0.825 means a
             // cosine part of 0.175, a deflated value of 0.5, which is consistent with a floor of
             // 0.82.
             CompositeCase{0.8, 0.1, EmbeddingsProvider::bge_m3, 0.7478},
             CompositeCase{0.9, 0.0, EmbeddingsProvider::bge_m3, 0.9125},
             CompositeCase{0.55, 0.0, EmbeddingsProvider::bge_m3, 0.65},
             CompositeCase{0.91, 0.0, EmbeddingsProvider::voyage, 0.825},
             // At or below the voyage floor the cosine part adds nothing.
             CompositeCase{0.82, 0.0, EmbeddingsProvider::voyage, 0.65},
             CompositeCase{0.5, 0.0, EmbeddingsProvider::voyage, 0.65},
             // Every claim pair contradicting leaves only the cosine part: at most 0.35.
             CompositeCase{1.0, 1.0, EmbeddingsProvider::bge_m3, 0.35},
             CompositeCase{1.0, 0.0, EmbeddingsProvider::bge_m3, 1.0},
         }) {
        SCOPED_TRACE(testing::Message() << c.mean_cosine << " / " << c.contradiction_rate);
        // The score is rounded to 4 decimals before comparing, so the expected values need only
        // four decimals.
        EXPECT_DOUBLE_EQ(round_to(composite_score(c.mean_cosine, c.contradiction_rate, cosine_floor_for(c.provider)), 4),
                         c.expected);
    }
    // The unrounded worked value: 0.35 × 0.5 + 0.65 × 0.9^1.2.
    EXPECT_NEAR(composite_score(0.8, 0.1, 0.6), 0.175 + 0.65 * 0.881234, 1e-6);
    // A floor of 1 or more leaves the mean undeflated.
    EXPECT_NEAR(composite_score(0.4, 0.0, 1.0), 0.35 * 0.4 + 0.65, 1e-12);
}

TEST(Composite, ClaimsPerModelShrinkWithThePanel) {
    // At the sizes tested, panels of 2 and 3 get 3 claims per model, 4 and 6 get 2, and 7 and 12
    // get 1.
    const std::vector<std::pair<std::size_t, std::size_t>> cases{{2, 3}, {3, 3}, {4, 2}, {6, 2}, {7, 1}, {12, 1}};
    for (auto [panel, k] : cases) EXPECT_EQ(claims_per_model(panel), k) << panel;
}

TEST(Cosine, IdenticalZeroAndMismatchedVectors) {
    EXPECT_DOUBLE_EQ(cosine_similarity({1, 2, 3}, {1, 2, 3}), 1.0);
    EXPECT_DOUBLE_EQ(cosine_similarity({1, 0}, {0, 1}), 0.0);
    EXPECT_DOUBLE_EQ(cosine_similarity({1, 0}, {-2, 0}), -1.0);
    // A zero vector gives 0 instead of dividing by a zero length.
    EXPECT_DOUBLE_EQ(cosine_similarity({0, 0}, {1, 1}), 0.0);
    // Vectors of different lengths throw ConsensusError, and the message names both lengths.
    try {
        cosine_similarity({1, 2, 3}, {1, 2});
        FAIL() << "no error";
    } catch (const ConsensusError& e) {
        EXPECT_STREQ(e.what(), "Vector length mismatch: 3 vs 2");
    }
}

TEST(ScoreAsDict, RoundsEveryFloatAndKeepsClaimsWhole) {
    ConsensusScore s;
    s.composite = 0.123456;
    s.mean_cosine = 0.98765;
    s.contradiction_rate = 1.0 / 3.0;
    s.pairwise_similarities = {{"A", "B", 0.333333333}};
    // A 500-character claim is kept whole. Only the floats are rounded, to 4 decimals.
    const std::string long_claim(500, 'x');
    s.pairwise_nli = {{"A", "B", long_claim, "b", NliLabel::contradict, 0.87654321}};
    const json d = s.as_dict();
    const json expected = json::parse(R"({"composite": 0.1235, "mean_cosine": 0.9877, "contradiction_rate": 0.3333,
        "pairwise_similarities": [{"model_a": "A", "model_b": "B", "cosine": 0.3333}],
        "pairwise_nli": [{"model_a": "A", "model_b": "B", "claim_a": ")" + long_claim + R"(", "claim_b": "b",
                          "label": "contradict", "confidence": 0.8765}],
        "nli_unavailable": false})");
    EXPECT_EQ(d, expected);
    EXPECT_EQ(d.dump(), expected.dump());  // key order too
}

// One check_convergence input and its expected outcome. An empty reason means the run continues.
struct ConvergenceCase {
    const char* name;
    std::vector<double> history;
    int round_num;
    ConsensusConfig config;
    bool user_stop;
    bool all_ready;
    bool stall;
    std::optional<ExitReason> reason;
    const char* explanation;
};

// Defaults apart from the plateau window. A window of 0 turns the plateau rule off.
ConsensusConfig with_window(int window) {
    ConsensusConfig c;
    c.saturation_window = window;
    return c;
}

// Defaults apart from the round cap.
ConsensusConfig with_max_rounds(int max_rounds) {
    ConsensusConfig c;
    c.max_rounds = max_rounds;
    return c;
}

TEST(Convergence, RulesInPriorityOrder) {
    const ConsensusConfig defaults;
    // The rules rank user stop, then all members ready, then stall, then consensus or plateau. The
    // plateau delta is the spread of the window: for 0.0, 0.005, 0.002 it is 0.005 and does not
    // count as under epsilon, while 0.50 to 0.503 gives 0.003 and ends the run. Saturation also
    // wins over the cap at round 12.
    const std::vector<ConvergenceCase> cases{
        {"consensus", {0.81, 0.82}, 1, defaults, false, false, false, ExitReason::consensus,
         "Composite score ≥ 0.8 for the last 2 rounds."},
        {"consensus_needs_both", {0.79, 0.95}, 1, defaults, false, false, false, std::nullopt, "Continue to next round."},
        {"consensus_threshold_inclusive", {0.8, 0.8}, 1, defaults, false, false, false, ExitReason::consensus,
         "Composite score ≥ 0.8 for the last 2 rounds."},
        {"too_short_for_consensus", {0.95}, 0, defaults, false, false, false, std::nullopt, "Continue to next round."},
        {"saturation_low_plateau", {0.50, 0.502, 0.503}, 2, defaults, false, false, false, ExitReason::saturation,
         "Score plateau over last 3 rounds (delta 0.0030 < epsilon 0.005, current=0.503). Further rounds unlikely "
         "to improve the outcome."},
        {"saturation_delta_exactly_epsilon", {0.0, 0.005, 0.002}, 2, defaults, false, false, false, std::nullopt,
         "Continue to next round."},
        {"saturation_window_off", {0.5, 0.5, 0.5, 0.5}, 3, with_window(0), false, false, false, std::nullopt,
         "Continue to next round."},
        {"saturation_before_cap", {0.5, 0.5, 0.5}, 12, defaults, false, false, false, ExitReason::saturation,
         "Score plateau over last 3 rounds (delta 0.0000 < epsilon 0.005, current=0.500). Further rounds unlikely "
         "to improve the outcome."},
        {"stall_beats_consensus", {0.9, 0.9}, 1, defaults, false, false, true, ExitReason::stall,
         "Moderator detected no progress; forcing synthesis."},
        {"ready_beats_stall", {0.1}, 0, defaults, false, true, true, ExitReason::autonomous,
         "All active panel members signalled consensus_ready=true."},
        {"user_first", {0.9, 0.9}, 1, defaults, true, true, true, ExitReason::user, "User requested stop."},
        {"round_cap", {0.1, 0.3, 0.6}, 5, with_max_rounds(5), false, false, false, ExitReason::max_rounds,
         "Reached max round cap (5)."},
        {"below_cap", {0.1, 0.3, 0.6}, 4, with_max_rounds(5), false, false, false, std::nullopt,
         "Continue to next round."},
        {"empty_history", {}, 0, defaults, false, false, false, std::nullopt, "Continue to next round."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConvergenceDecision d = check_convergence({.score_history = c.history,
                                                         .round_num = c.round_num,
                                                         .config = c.config,
                                                         .user_stop_requested = c.user_stop,
                                                         .all_members_consensus_ready = c.all_ready,
                                                         .stall_detected = c.stall});
        // should_exit is true exactly when a reason is expected.
        EXPECT_EQ(d.should_exit, c.reason.has_value());
        EXPECT_EQ(d.reason, c.reason);
        EXPECT_EQ(d.explanation, c.explanation);
    }
}

TEST(Convergence, OnlyMeasuredScoresEndByConsensusOrPlateau) {
    const ConsensusConfig defaults;  // threshold 0.8 over 2 rounds, plateau window 3
    struct Case {
        const char* name;
        std::vector<double> history;
        int round_num;
        // The number of newest scores that were measured.
        std::size_t measured;
        std::optional<ExitReason> reason;
    };
    // Counting from the newest end: 0.9, 0.9 with only 1 measured cannot make two measured rounds,
    // so the run continues. 1.0, 1.0, 0.9, 0.9 with 2 measured reaches consensus. A count larger
    // than the history acts as all measured, and the round cap ends the run regardless.
    const std::vector<Case> cases{
        {"consensus_all_measured", {0.9, 0.9}, 1, 2, ExitReason::consensus},
        {"consensus_baseline_unmeasured", {0.9, 0.9}, 1, 1, std::nullopt},
        {"consensus_none_measured", {1.0, 1.0, 1.0}, 2, 0, std::nullopt},
        {"consensus_after_two_measured", {1.0, 1.0, 0.9, 0.9}, 3, 2, ExitReason::consensus},
        {"plateau_needs_its_window_measured", {0.5, 0.5, 0.5}, 2, 2, std::nullopt},
        {"plateau_measured", {0.5, 0.5, 0.5, 0.5}, 3, 3, ExitReason::saturation},
        {"cap_still_ends", {1.0, 1.0, 1.0}, 12, 0, ExitReason::max_rounds},
        {"more_measured_than_history", {0.9, 0.9}, 1, 7, ExitReason::consensus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConvergenceDecision d = check_convergence(
            {.score_history = c.history, .round_num = c.round_num, .config = defaults, .measured_scores = c.measured});
        EXPECT_EQ(d.reason, c.reason);
    }
    // The member and moderator exits do not depend on the scores.
    const std::vector<double> single{1.0};
    // A stall ends the run at round 1 even with no measured score.
    EXPECT_EQ(check_convergence({.score_history = single,
                                 .round_num = 1,
                                 .config = defaults,
                                 .stall_detected = true,
                                 .measured_scores = 0})
                  .reason,
              ExitReason::stall);
}

TEST(Convergence, UnmeasuredReasonOfAStoredScore) {
    // One cosine pair and one judged claim pair.
    const json pair = json::array({{{"model_a", "A"}, {"model_b", "B"}, {"cosine", 0.9}}});
    const json judged = json::array({{{"label", "entail"}}});
    struct Case {
        const char* name;
        json stored;
        std::optional<UnmeasuredReason> reason;
    };
    // No cosine pairs means single_seat. The nli_unavailable flag wins even when pairs were
    // judged. Pairs with no judged claims give no_claims. Missing lists or a value that is not an
    // object give no reason.
    const std::vector<Case> cases{
        {"one_position", {{"pairwise_similarities", json::array()}, {"pairwise_nli", json::array()},
                          {"nli_unavailable", false}}, UnmeasuredReason::single_seat},
        {"judge_fell_back", {{"pairwise_similarities", pair}, {"pairwise_nli", judged}, {"nli_unavailable", true}},
         UnmeasuredReason::nli_unavailable},
        {"nothing_judged", {{"pairwise_similarities", pair}, {"pairwise_nli", json::array()},
                            {"nli_unavailable", false}}, UnmeasuredReason::no_claims},
        {"measured", {{"pairwise_similarities", pair}, {"pairwise_nli", judged}, {"nli_unavailable", false}},
         std::nullopt},
        {"without_pair_lists", {{"composite", 0.9}}, std::nullopt},
        {"not_an_object", json(0.9), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unmeasured_reason(c.stored), c.reason);
    }
    // The stored form of a real score reads back the same way.
    EXPECT_EQ(unmeasured_reason(ConsensusScore{}.as_dict()), UnmeasuredReason::single_seat);
}

TEST(Convergence, ExitReasonNames) {
    const std::vector<std::pair<ExitReason, const char*>> names{
        {ExitReason::consensus, "consensus"}, {ExitReason::saturation, "saturation"},
        {ExitReason::max_rounds, "max_rounds"}, {ExitReason::stall, "stall"},
        {ExitReason::autonomous, "autonomous"}, {ExitReason::user, "user"}};
    // Each reason's name must match its stored string exactly.
    for (auto [reason, name] : names) EXPECT_EQ(to_string(reason), name);
}

}  // namespace
}  // namespace qv
