// A-priori cost estimates from a hand-maintained table of public list prices: the cost of an amount
// of text per model (low, mid and high band), and the projected cost of a whole debate for a panel.
// For orientation, not accounting: no vendor is asked and nothing is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv::pricing {

// An argument out of its range; the text names it (the routes answer 400).
QV_DEFINE_ERROR(PricingArgumentError, Error);

inline constexpr std::chrono::year_month_day LAST_VERIFIED{std::chrono::year{2026}, std::chrono::month{4},
                                                           std::chrono::day{23}};
inline constexpr int STALENESS_WARNING_DAYS = 90;
inline constexpr std::string_view CATALOG_CURRENCY = "USD";
inline constexpr double USD_TO_EUR = 0.92;
inline constexpr int CHARS_PER_PAGE = 2700;
inline constexpr double CHARS_PER_TOKEN_LOW = 3.0;   // gives the high token count
inline constexpr double CHARS_PER_TOKEN_MID = 3.8;
inline constexpr double CHARS_PER_TOKEN_HIGH = 4.5;  // gives the low token count

struct ModelRate {
    std::string_view provider;
    std::string_view model_id;
    std::string_view display_name;
    double input_usd_per_1m;
    double output_usd_per_1m;
    std::string_view tier;
    std::string_view source_url;
    std::optional<std::string_view> note;
};

// The price table in its fixed order.
std::span<const ModelRate> catalog();

// The models the shared roles are priced at.
inline constexpr std::string_view INFRA_MODEL = "claude-haiku-4-5-20251001";
inline constexpr std::string_view MODERATOR_MODEL = "claude-sonnet-4-6";
// The pseudonymiser runs on Mistral Large.
inline constexpr std::string_view PSEUDONYMIZER_MODEL = "mistral-large-latest";

// Today's date in UTC.
std::chrono::year_month_day today_utc();

// Whole days from LAST_VERIFIED to `today`.
std::int64_t staleness_days(std::chrono::year_month_day today = today_utc());

// True when more than STALENESS_WARNING_DAYS days have passed since LAST_VERIFIED.
bool is_stale(std::chrono::year_month_day today = today_utc());

// A model asked for: a plain id (matched on model_id) or a (provider, id) pair.
struct ModelRef {
    std::optional<std::string> provider;
    std::string model_id;
};

// The text estimate for exactly one of `pages` and `chars`. Throws PricingArgumentError for none or
// both, pages or chars not above 0, or a ratio not above 0. No models: the whole table; unknown ones
// are skipped.
json estimate(std::optional<double> pages, std::optional<std::int64_t> chars, double input_output_ratio = 3.0,
              const std::optional<std::vector<ModelRef>>& models = std::nullopt,
              std::chrono::year_month_day today = today_utc());

struct ScenarioAssumptions {
    std::int64_t panel_size = 3;
    std::int64_t rounds = 10;
    bool fast_mode = false;
    bool deep_reasoning = false;
    std::int64_t avg_chars_per_call = 5000;
    double input_output_ratio = 4.0;
    bool mandatsmodus = false;
    std::int64_t pseudonymize_calls = 4;
};

// The projected cost of a debate: per-phase calls and costs, the phase × model matrix, the per-seat
// breakdown, the shared calls and the session total. One (provider, model) per seat. Throws
// PricingArgumentError for a panel size or round count not above 0 or a seat count that differs.
json estimate_scenario(const ScenarioAssumptions& assumptions,
                       const std::vector<std::pair<std::string, std::string>>& panel_models,
                       std::chrono::year_month_day today = today_utc());

// The synthetic panel of the Settings page: Opus 4.7, GPT-5, Gemini 2.5 Pro, Mistral Large, repeated;
// in fast mode (without deep reasoning) each vendor's fast model.
std::vector<std::pair<std::string, std::string>> synthetic_panel(std::int64_t panel_size, bool fast_mode,
                                                                 bool deep_reasoning);

// The table as the catalog route lists it.
json catalog_json();

}  // namespace qv::pricing
