// The price table's estimates: text per model, a whole debate's phase × model matrix and totals,
// and the staleness of the table.
#include <gtest/gtest.h>

#include "backend/pricing/cost_estimator.hpp"

namespace qv::pricing {
namespace {

using namespace std::chrono;

// Fixed "today" for every estimate, eight days after the table's verification date checked below,
// so staleness and the assumptions stay reproducible.
constexpr year_month_day DAY{year{2026}, month{5}, day{1}};

// Runs the call and returns the message of a PricingArgumentError; a call that does not throw
// yields an empty string and fails the comparison, and any other exception propagates and fails
// the test.
std::string error_of(const auto& call) {
    try {
        call();
    } catch (const PricingArgumentError& e) {
        return e.what();
    }
    return "";
}

// The cutoff is inclusive at 90 days: 2026-07-22 is 7 + 31 + 30 + 22 = 90 days after the
// 2026-04-23 verification date and still fresh, while one day later is stale.
TEST(Pricing, StaleAfterNinetyDays) {
    EXPECT_FALSE(is_stale(year_month_day{year{2026}, month{7}, day{22}}));
    EXPECT_TRUE(is_stale(year_month_day{year{2026}, month{7}, day{23}}));
    EXPECT_EQ(staleness_days(year_month_day{year{2026}, month{7}, day{22}}), 90);
}

TEST(Pricing, OnePageAcrossTheWholeTable) {
    // With one page and a ratio of 3.0, output tokens are the input midpoint divided by the ratio
    // (711 / 3 = 237); the expected token range implies between 4.5 characters per token (600) and
    // 3 (900).
    const json e = estimate(1.0, std::nullopt, 3.0, std::nullopt, DAY);
    EXPECT_EQ(e["assumptions"]["chars"], 2700);
    EXPECT_EQ(e["assumptions"]["input_tokens_mid"], 711);
    EXPECT_EQ(e["assumptions"]["output_tokens_mid"], 237);
    EXPECT_EQ(e["assumptions"]["input_tokens_low"], 600);
    EXPECT_EQ(e["assumptions"]["input_tokens_high"], 900);
    // Passing no model list prices every row of the table; Opus is expected first, so the table's
    // order is the output order.
    ASSERT_EQ(e["estimates"].size(), 14u);
    const json& opus = e["estimates"][0];
    EXPECT_EQ(opus["model_id"], "claude-opus-4-7");
    EXPECT_NEAR(opus["cost_mid_usd"].get<double>(), 0.028421, 1e-6);
    // The euro figure is the dollar figure times a fixed rate of 0.92.
    EXPECT_NEAR(opus["cost_mid_eur"].get<double>(), 0.028421 * 0.92, 1e-6);
    EXPECT_EQ(e["catalog"]["last_verified"], "2026-04-23");
    EXPECT_EQ(e["catalog"]["staleness_days"], 8);
    EXPECT_EQ(e["catalog"]["stale"], false);
}

TEST(Pricing, ModelsAreMatchedByIdOrPairAndUnknownOnesSkipped) {
    // A bare id matches on id alone, a provider and id pair must match both, so ("google",
    // "gpt-5") and the unknown "gpt-99" are dropped without error and the survivors keep their
    // input order.
    const json e = estimate(std::nullopt, 1000, 3.0,
                            std::vector<ModelRef>{{std::nullopt, "gpt-5"}, {std::nullopt, "gpt-99"},
                                                  {std::string("google"), "gpt-5"}, {std::string("mistral"), "mistral-small-latest"}},
                            DAY);
    ASSERT_EQ(e["estimates"].size(), 2u);
    EXPECT_EQ(e["estimates"][0]["model_id"], "gpt-5");
    EXPECT_EQ(e["estimates"][1]["model_id"], "mistral-small-latest");
}

TEST(Pricing, ArgumentsOutOfRangeAreNamed) {
    EXPECT_EQ(error_of([] { estimate(std::nullopt, std::nullopt); }), "Must pass either ``pages`` or ``chars``.");
    EXPECT_EQ(error_of([] { estimate(1.0, 100); }), "Pass only one of ``pages`` / ``chars``.");
    EXPECT_EQ(error_of([] { estimate(0.0, std::nullopt); }), "pages must be > 0");
    EXPECT_EQ(error_of([] { estimate(std::nullopt, 0); }), "chars must be > 0");
    EXPECT_EQ(error_of([] { estimate(std::nullopt, 10, 0.0); }), "input_output_ratio must be > 0");
    // Default assumptions expect exactly three seats, so a two-seat panel is rejected before
    // rounds are checked.
    ScenarioAssumptions a;
    EXPECT_EQ(error_of([&] { estimate_scenario(a, synthetic_panel(2, false, false)); }),
              "panel_models must list exactly 3 entries (got 2)");
    a.rounds = 0;
    EXPECT_EQ(error_of([&] { estimate_scenario(a, synthetic_panel(3, false, false)); }), "rounds must be > 0");
}

TEST(Pricing, SyntheticPanels) {
    const auto five = synthetic_panel(5, false, false);
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(five[3].second, "mistral-large-latest");
    EXPECT_EQ(five[4].second, "claude-opus-4-7");
    // The first flag swaps in a cheaper model for the second seat, but the second flag takes
    // precedence and keeps the full model.
    EXPECT_EQ(synthetic_panel(2, true, false)[1].second, "gpt-5-mini");
    EXPECT_EQ(synthetic_panel(2, true, true)[1].second, "gpt-5");  // deep reasoning wins
}

TEST(Pricing, ThreeSeatsTenRounds) {
    ScenarioAssumptions a;
    const json plain = estimate_scenario(a, synthetic_panel(3, false, false), DAY);
    // Each seat makes 11 calls and 21 calls are shared, so the total is 3 × 11 + 21 = 54.
    EXPECT_EQ(plain["scenario"]["calls_per_member"], 11);
    EXPECT_EQ(plain["scenario"]["calls_shared"], 21);
    EXPECT_EQ(plain["scenario"]["calls_total"], 54);
    // 10.33125 lies on a half at four decimals, so either neighbour is right.
    EXPECT_NEAR(plain["session_total"]["mid_usd"].get<double>(), 10.33125, 1e-4);
    EXPECT_EQ(plain["cost_matrix"]["phase_order"].size(), 5u);
    // The three seat models come first, followed by two further models that also carry cost.
    EXPECT_EQ(plain["cost_matrix"]["model_order"],
              json({"claude-opus-4-7", "gpt-5", "gemini-2.5-pro", "claude-haiku-4-5-20251001", "claude-sonnet-4-6"}));

    // Privacy mode adds a pseudonymize phase, priced on a Mistral model, at the end of both the
    // phase order and the model order.
    a.mandatsmodus = true;
    const json privacy = estimate_scenario(a, synthetic_panel(3, false, false), DAY);
    const json& total = privacy["session_total"];
    EXPECT_NEAR(total["mid_usd"].get<double>(), 10.3734, 1e-9);
    EXPECT_NEAR(total["low_usd"].get<double>(), 8.7597, 1e-9);
    EXPECT_NEAR(total["high_usd"].get<double>(), 13.1396, 1e-9);
    // 10.3734 × 0.92 = 9.5435, so the euro total applies the same rate as the single-page
    // estimate.
    EXPECT_NEAR(total["mid_eur"].get<double>(), 9.5435, 1e-9);
    const json& matrix = privacy["cost_matrix"];
    EXPECT_EQ(matrix["model_order"].back(), "mistral-large-latest");
    EXPECT_EQ(matrix["phase_order"].back(), "pseudonymize");
    EXPECT_NEAR(matrix["cells_usd"]["pseudonymize"]["mistral-large-latest"].get<double>(), 0.0421, 1e-9);
    EXPECT_NEAR(matrix["cells_usd"]["phase5"]["claude-opus-4-7"].get<double>(), 0.6908, 1e-9);
    // A seat model with no calls in a phase still gets a cell, holding exactly zero.
    EXPECT_EQ(matrix["cells_usd"]["phase5"]["gpt-5"], 0.0);
    EXPECT_EQ(privacy["phase_breakdown"][1]["calls"], 30);
    EXPECT_EQ(privacy["panel_breakdown"].size(), 3u);
    EXPECT_EQ(privacy["shared_calls"]["model"], "Claude Opus 4.7");
}

TEST(Pricing, UnpricedSeatsCostNothing) {
    ScenarioAssumptions a;
    a.panel_size = 2;
    // Seats are provider and model pairs; neither model is in the table, so no shared calls or
    // per-seat rows appear.
    const json e = estimate_scenario(a, {{"x", "unknown-1"}, {"x", "unknown-2"}}, DAY);
    EXPECT_TRUE(e["shared_calls"].is_null());
    EXPECT_TRUE(e["panel_breakdown"].empty());
    // An unpriced model falls back to its id as its display name and contributes zero to every row
    // total.
    EXPECT_EQ(e["cost_matrix"]["model_display_names"]["unknown-1"], "unknown-1");
    EXPECT_EQ(e["cost_matrix"]["row_totals_usd"]["phase1"], 0.0);
}

}  // namespace
}  // namespace qv::pricing
