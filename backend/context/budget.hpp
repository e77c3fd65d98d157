// Context windows per model and the budget check that classifies a prompt size against them.
// (The dialogue's soft-limit tunable is qv::ContextBudget in backend/constants.hpp; the budget
// record here lives in qv::context.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/util/json.hpp"

namespace qv::context {

// Tokens of answer room reserved when the caller names none.
inline constexpr std::int64_t DEFAULT_RESPONSE_TOKENS = 4096;

// The window of a model that the limit table does not know.
inline constexpr std::int64_t DEFAULT_CONTEXT_LIMIT = 100000;

enum class BudgetStatus { ok, pressure, compress, overflow };

// "ok", "pressure", "compress" or "overflow".
std::string_view to_string(BudgetStatus status);

// The context window of `model`: the first table key contained in the lower-cased identifier,
// else DEFAULT_CONTEXT_LIMIT.
std::int64_t context_limit_for(std::string_view model);

struct ContextBudget {
    std::string model;
    std::int64_t total_limit = 0;
    std::int64_t response_reserve = 0;
    std::int64_t input_budget = 0;  // total_limit - response_reserve
    double soft_threshold = 0.7;

    // The budget of `model` with `response_tokens` held back for the answer.
    static ContextBudget for_model(std::string_view model, std::int64_t response_tokens = DEFAULT_RESPONSE_TOKENS);

    // ok up to soft_threshold of the input budget, pressure up to the budget, compress up to twice
    // the budget, overflow beyond.
    BudgetStatus classify(std::int64_t input_tokens) const;

    // input_tokens / input_budget, at most 1.0; 1.0 when the reserve leaves no input budget.
    double fraction(std::int64_t input_tokens) const;
};

struct BudgetDecision {
    BudgetStatus status = BudgetStatus::ok;
    std::int64_t input_tokens = 0;
    std::int64_t input_budget = 0;
    std::int64_t total_limit = 0;
    double fraction = 0.0;
    std::string recommendation;

    // {"status", "input_tokens", "input_budget", "total_limit", "fraction" (3 decimals), "recommendation"}.
    json as_dict() const;
};

// Classifies `input_tokens` against the budget of `model` and attaches the recommendation text.
BudgetDecision decide(std::string_view model, std::int64_t input_tokens,
                      std::int64_t response_tokens = DEFAULT_RESPONSE_TOKENS);

}  // namespace qv::context
