// Tests of the model limit table and the budget classification.
#include <gtest/gtest.h>

#include "backend/context/budget.hpp"

namespace qv::context {
namespace {

TEST(ContextLimit, FirstContainedKeyWinsCaseInsensitively) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"claude-sonnet-4-6-20260101", 200000},
        {"Azure-GPT-4-Turbo", 128000},
        {"gemini-2.5-flash-lite-preview", 1000000},
        {"models/gemini-2.5-flash", 1000000},
        {"gpt-5-mini", 200000},
        {"mistral-medium-latest", 100000},
        {"", 100000},
    };
    for (const auto& [model, limit] : cases) EXPECT_EQ(context_limit_for(model), limit) << model;
}

TEST(ContextBudget, ClassifiesAroundEveryBoundary) {
    const auto budget = ContextBudget::for_model("claude-sonnet-4-6");
    EXPECT_EQ(budget.total_limit, 200000);
    EXPECT_EQ(budget.response_reserve, 4096);
    EXPECT_EQ(budget.input_budget, 195904);
    const std::pair<std::int64_t, BudgetStatus> cases[] = {
        {0, BudgetStatus::ok},
        {137132, BudgetStatus::ok},
        {137133, BudgetStatus::pressure},
        {195904, BudgetStatus::pressure},
        {195905, BudgetStatus::compress},
        {391808, BudgetStatus::compress},
        {391809, BudgetStatus::overflow},
    };
    for (const auto& [n, status] : cases) EXPECT_EQ(to_string(budget.classify(n)), to_string(status)) << n;
}

TEST(ContextBudget, FractionIsCappedAndFullWhenReserveEatsWindow) {
    const auto budget = ContextBudget::for_model("gpt-4o", 28000);  // input budget 100000
    EXPECT_DOUBLE_EQ(budget.fraction(25000), 0.25);
    EXPECT_DOUBLE_EQ(budget.fraction(250000), 1.0);
    EXPECT_DOUBLE_EQ(ContextBudget::for_model("gpt-4o", 128000).fraction(0), 1.0);
    EXPECT_DOUBLE_EQ(ContextBudget::for_model("gpt-4o", 200000).fraction(10), 1.0);
    EXPECT_EQ(ContextBudget::for_model("gpt-4o", 200000).classify(0), BudgetStatus::overflow);
}

TEST(Decide, AttachesRecommendationAndSerialisesInOrder) {
    const auto pressure = decide("claude-opus-4-7", 150000);
    EXPECT_EQ(pressure.status, BudgetStatus::pressure);
    EXPECT_EQ(pressure.recommendation,
              "Context pressure: 77% of input budget used. Continuing but warning the user.");
    EXPECT_EQ(dump_compact(pressure.as_dict()),
              R"({"status":"pressure","input_tokens":150000,"input_budget":195904,"total_limit":200000,)"
              R"("fraction":0.766,"recommendation":"Context pressure: 77% of input budget used. )"
              R"(Continuing but warning the user."})");

    EXPECT_EQ(decide("claude-opus-4-7", 10).recommendation, "Send prompt as-is.");
    EXPECT_EQ(decide("claude-opus-4-7", 200000).recommendation,
              "Compress older rounds to digests before sending. Keep the last 2 rounds in full for citation "
              "integrity.");
    const auto overflow = decide("mistral-large", 500000, 1000);
    EXPECT_EQ(overflow.status, BudgetStatus::overflow);
    EXPECT_EQ(overflow.input_budget, 99000);
    EXPECT_DOUBLE_EQ(overflow.fraction, 1.0);
    EXPECT_EQ(overflow.recommendation,
              "Prompt is too large even with compression. Truncate oldest rounds entirely or split the session.");
}

}  // namespace
}  // namespace qv::context
