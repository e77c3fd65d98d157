// The model limit table and the budget arithmetic.
#include "backend/context/budget.hpp"
#include "backend/util/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qv::context {

namespace {

// Searched in order; the first key contained in the lower-cased identifier wins, so the more
// specific keys stand before the families that contain them.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 13> MODEL_LIMITS{{
    {"claude-opus-4-7", 200000},
    {"claude-opus-4-6", 200000},
    {"claude-sonnet-4-6", 200000},
    {"claude-haiku-4-5", 200000},
    {"claude-opus", 200000},
    {"claude-sonnet", 200000},
    {"claude-haiku", 200000},
    {"gpt-5", 200000},
    {"gpt-5-mini", 200000},
    {"gpt-4", 128000},
    {"gemini-2.5-pro", 1000000},
    {"gemini-2.5-flash", 1000000},
    {"gemini-1.5-pro", 1000000},
}};

std::string format_fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string recommendation_for(BudgetStatus status, double fraction) {
    switch (status) {
        case BudgetStatus::ok: return "Send prompt as-is.";
        case BudgetStatus::pressure:
            return "Context pressure: " + format_fixed(fraction * 100.0, 0) +
                   "% of input budget used. Continuing but warning the user.";
        case BudgetStatus::compress:
            return "Compress older rounds to digests before sending. Keep the last 2 rounds in full for "
                   "citation integrity.";
        case BudgetStatus::overflow:
            return "Prompt is too large even with compression. Truncate oldest rounds entirely or split the "
                   "session.";
    }
    return {};
}

}  // namespace

std::string_view to_string(BudgetStatus status) {
    switch (status) {
        case BudgetStatus::ok: return "ok";
        case BudgetStatus::pressure: return "pressure";
        case BudgetStatus::compress: return "compress";
        case BudgetStatus::overflow: return "overflow";
    }
    return "ok";
}

std::int64_t context_limit_for(std::string_view model) {
    const std::string id = text::lower(model);
    for (const auto& [key, limit] : MODEL_LIMITS)
        if (id.find(key) != std::string::npos) return limit;
    return DEFAULT_CONTEXT_LIMIT;
}

ContextBudget ContextBudget::for_model(std::string_view model, std::int64_t response_tokens) {
    ContextBudget b;
    b.model = std::string(model);
    b.total_limit = context_limit_for(model);
    b.response_reserve = response_tokens;
    b.input_budget = b.total_limit - response_tokens;
    return b;
}

BudgetStatus ContextBudget::classify(std::int64_t input_tokens) const {
    const auto n = static_cast<double>(input_tokens);
    const auto budget = static_cast<double>(input_budget);
    if (n <= budget * soft_threshold) return BudgetStatus::ok;
    if (input_tokens <= input_budget) return BudgetStatus::pressure;
    if (input_tokens <= 2 * input_budget) return BudgetStatus::compress;
    return BudgetStatus::overflow;
}

double ContextBudget::fraction(std::int64_t input_tokens) const {
    if (input_budget <= 0) return 1.0;
    return std::min(1.0, static_cast<double>(input_tokens) / static_cast<double>(input_budget));
}

json BudgetDecision::as_dict() const {
    return json{{"status", to_string(status)},
                {"input_tokens", input_tokens},
                {"input_budget", input_budget},
                {"total_limit", total_limit},
                {"fraction", std::strtod(format_fixed(fraction, 3).c_str(), nullptr)},
                {"recommendation", recommendation}};
}

BudgetDecision decide(std::string_view model, std::int64_t input_tokens, std::int64_t response_tokens) {
    const ContextBudget budget = ContextBudget::for_model(model, response_tokens);
    BudgetDecision d;
    d.status = budget.classify(input_tokens);
    d.input_tokens = input_tokens;
    d.input_budget = budget.input_budget;
    d.total_limit = budget.total_limit;
    d.fraction = budget.fraction(input_tokens);
    d.recommendation = recommendation_for(d.status, d.fraction);
    return d;
}

}  // namespace qv::context
