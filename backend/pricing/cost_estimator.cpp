// The price table and the text and debate estimates built on it.
#include "backend/pricing/cost_estimator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qv::pricing {

namespace {

using namespace std::string_view_literals;

// Price page addresses, one per provider, stored in each table row and listed as source_url by
// catalog_json.
constexpr std::string_view ANTHROPIC_PRICES = "https://www.anthropic.com/pricing";
constexpr std::string_view OPENAI_PRICES = "https://openai.com/api/pricing/";
constexpr std::string_view GOOGLE_PRICES = "https://ai.google.dev/gemini-api/docs/pricing";
constexpr std::string_view MISTRAL_PRICES = "https://mistral.ai/pricing";

// US dollars per million tokens, from the vendors' public price pages on LAST_VERIFIED.
constexpr ModelRate CATALOG[] = {
    {"anthropic", "claude-opus-4-7", "Claude Opus 4.7", 15.0, 75.0, "flagship", ANTHROPIC_PRICES,
     "1M-context window; premium tier."sv},
    {"anthropic", "claude-opus-4-6", "Claude Opus 4.6", 15.0, 75.0, "flagship", ANTHROPIC_PRICES, std::nullopt},
    {"anthropic", "claude-sonnet-4-6", "Claude Sonnet 4.6", 3.0, 15.0, "fast", ANTHROPIC_PRICES, std::nullopt},
    {"anthropic", "claude-haiku-4-5-20251001", "Claude Haiku 4.5", 0.8, 4.0, "infra", ANTHROPIC_PRICES,
     "Infrastructure tier — not used for panel reasoning per project policy."sv},
    {"openai", "gpt-5", "GPT-5", 15.0, 60.0, "flagship", OPENAI_PRICES,
     "Reasoning tokens (if requested) billed as output."sv},
    {"openai", "gpt-5-mini", "GPT-5 mini", 0.4, 1.6, "fast", OPENAI_PRICES, std::nullopt},
    {"openai", "o1", "o1", 15.0, 60.0, "reasoning", OPENAI_PRICES,
     "Reasoning-heavy; output costs can spike on hard problems."sv},
    {"openai", "gpt-4o", "GPT-4o", 2.5, 10.0, "legacy", OPENAI_PRICES, std::nullopt},
    {"openai", "gpt-4o-mini", "GPT-4o mini", 0.15, 0.6, "legacy-fast", OPENAI_PRICES, std::nullopt},
    {"google", "gemini-2.5-pro", "Gemini 2.5 Pro", 1.25, 10.0, "flagship", GOOGLE_PRICES,
     "Input ≤ 200k tokens at this rate; long context has a higher tier."sv},
    {"google", "gemini-2.5-flash", "Gemini 2.5 Flash", 0.075, 0.3, "fast", GOOGLE_PRICES, std::nullopt},
    {"mistral", "mistral-large-latest", "Mistral Large", 2.0, 6.0, "flagship", MISTRAL_PRICES,
     "Used as the Mandatsmodus pseudonymizer."sv},
    {"mistral", "mistral-medium-latest", "Mistral Medium", 0.4, 2.0, "fast", MISTRAL_PRICES, std::nullopt},
    {"mistral", "mistral-small-latest", "Mistral Small", 0.2, 0.6, "fast", MISTRAL_PRICES, std::nullopt},
};

// What a phase's calls are priced at.
enum class PricedAt { panel_member, panel_expensive, moderator, infra, pseudonymizer };

// Maps a PricedAt to the text written as priced_at in each phase_breakdown entry.
constexpr std::string_view priced_at_name(PricedAt p) {
    switch (p) {
        case PricedAt::panel_member: return "panel_member";
        case PricedAt::panel_expensive: return "panel_expensive";
        case PricedAt::moderator: return "moderator";
        case PricedAt::infra: return "infra";
        case PricedAt::pseudonymizer: return "pseudonymizer";
    }
    // Reached only for a value outside the five enumerators, since every case returns.
    return "";
}

// One row of the scenario model: characters sent and received per call, and which model a call of
// this phase is priced at.
struct PhaseProfile {
    std::string_view key;
    std::string_view label;
    std::int64_t input_chars;
    std::int64_t output_chars;
    PricedAt priced_at;
};

// The row order here is the row order of phase_breakdown and of the cost matrix; estimate_scenario
// matches these keys by text to choose each phase's call count.
constexpr PhaseProfile PHASE_PROFILES[] = {
    {"phase1", "Phase 1 — sealed positions", 3000, 15000, PricedAt::panel_member},
    {"phase3", "Phase 3 — dialogue rounds", 30000, 15000, PricedAt::panel_member},
    {"phase5", "Phase 5 — synthesis", 100000, 15000, PricedAt::panel_expensive},
    {"moderator", "Moderator verdicts", 80000, 800, PricedAt::moderator},
    {"shorttail", "Short-tail (infra — Haiku)", 80000, 2000, PricedAt::infra},
    {"pseudonymize", "Mandatsmodus pseudonymization (Mistral)", 5000, 5000, PricedAt::pseudonymizer},
};

// One (provider, model id) pair per provider; synthetic_panel cycles through the rows with i % 4,
// so each list must keep exactly four rows.
constexpr std::string_view BASE_PANEL[][2] = {
    {"anthropic", "claude-opus-4-7"}, {"openai", "gpt-5"}, {"google", "gemini-2.5-pro"}, {"mistral", "mistral-large-latest"}};
constexpr std::string_view FAST_PANEL[][2] = {
    {"anthropic", "claude-sonnet-4-6"}, {"openai", "gpt-5-mini"}, {"google", "gemini-2.5-flash"}, {"mistral", "mistral-small-latest"}};

// Rounds half away from zero at the given decimals, e.g. round_to(0.123456789, 4) scales to
// 1234.56789, rounds to 1235 and returns 0.1235.
double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// Returns the first table row whose model_id matches, whatever its provider, or nullptr for an id
// not in the table.
const ModelRate* rate_for(std::string_view model_id) {
    const auto it = std::find_if(std::begin(CATALOG), std::end(CATALOG), [&](const ModelRate& r) { return r.model_id == model_id; });
    return it == std::end(CATALOG) ? nullptr : &*it;
}

// A row without a note gives JSON null, so every entry carries a note key.
json note_json(const ModelRate& rate) { return rate.note ? json(*rate.note) : json(nullptr); }

// Builds the catalog block of each estimate reply: the verification date as zero-padded
// year-month-day, and staleness measured against the given day rather than the clock.
json catalog_block(std::chrono::year_month_day today) {
    return json{{"currency", CATALOG_CURRENCY},
                {"usd_to_eur", USD_TO_EUR},
                {"last_verified", fmt::format("{:04}-{:02}-{:02}", static_cast<int>(LAST_VERIFIED.year()),
                                              static_cast<unsigned>(LAST_VERIFIED.month()),
                                              static_cast<unsigned>(LAST_VERIFIED.day()))},
                {"staleness_days", staleness_days(today)},
                {"stale", is_stale(today)},
                {"staleness_warning_days", STALENESS_WARNING_DAYS}};
}

// Mid-band cost of one call of `profile` at `rate`.
double one_call_cost(const PhaseProfile& profile, const ModelRate& rate) {
    // Uses only the mid band of 3.8 characters per token. For phase1 (3000 in, 15000 out) at 3 and
    // 15 dollars per million: 3000/3.8/1e6*3 ≈ 0.00237 plus 15000/3.8/1e6*15 ≈ 0.05921 gives about
    // 0.0616 dollars per call.
    return static_cast<double>(profile.input_chars) / CHARS_PER_TOKEN_MID / 1e6 * rate.input_usd_per_1m +
           static_cast<double>(profile.output_chars) / CHARS_PER_TOKEN_MID / 1e6 * rate.output_usd_per_1m;
}

}  // namespace

// A view over the constexpr table, valid for the whole program.
std::span<const ModelRate> catalog() { return CATALOG; }

// system_clock counts UTC, so flooring to whole days gives the UTC calendar date regardless of the
// local time zone.
std::chrono::year_month_day today_utc() {
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
}

// Negative when today is before LAST_VERIFIED.
std::int64_t staleness_days(std::chrono::year_month_day today) {
    return (std::chrono::sys_days{today} - std::chrono::sys_days{LAST_VERIFIED}).count();
}

// Uses strictly greater: 90 days after verification is not stale, 91 is.
bool is_stale(std::chrono::year_month_day today) { return staleness_days(today) > STALENESS_WARNING_DAYS; }

// Turns the text length into three token counts and prices each selected table row at all three;
// the reply echoes every assumption so a client can show how the numbers arose.
json estimate(std::optional<double> pages, std::optional<std::int64_t> chars, double input_output_ratio,
              const std::optional<std::vector<ModelRef>>& models, std::chrono::year_month_day today) {
    if (!pages && !chars) throw PricingArgumentError("Must pass either ``pages`` or ``chars``.");
    if (pages && chars) throw PricingArgumentError("Pass only one of ``pages`` / ``chars``.");
    std::int64_t characters = 0;
    if (pages) {
        // Written as !(x > 0) so that NaN, for which every comparison is false, is rejected along
        // with zero and negatives.
        if (!(*pages > 0)) throw PricingArgumentError("pages must be > 0");
        // Truncates toward zero: 2 pages give 5400 characters, while 0.0001 pages give 0.27, which
        // becomes 0 and is rejected below as "chars must be > 0".
        characters = static_cast<std::int64_t>(*pages * CHARS_PER_PAGE);
    } else {
        characters = *chars;
    }
    // Also rejects a chars argument of 0 or below.
    if (characters <= 0) throw PricingArgumentError("chars must be > 0");
    // Uses the same NaN-rejecting form as the pages check.
    if (!(input_output_ratio > 0)) throw PricingArgumentError("input_output_ratio must be > 0");

    const double c = static_cast<double>(characters);
    // The low token count divides by the high characters-per-token figure and vice versa. For 5000
    // characters: low 5000/4.5 ≈ 1111, mid 5000/3.8 ≈ 1316, high 5000/3 ≈ 1667 tokens.
    const double in_low = c / CHARS_PER_TOKEN_HIGH, in_mid = c / CHARS_PER_TOKEN_MID, in_high = c / CHARS_PER_TOKEN_LOW;
    // Output tokens are input tokens divided by the ratio; with ratio 4 the mid band gives about
    // 1316/4 ≈ 329.
    const double out_low = in_low / input_output_ratio, out_mid = in_mid / input_output_ratio,
                 out_high = in_high / input_output_ratio;

    std::vector<const ModelRate*> rates;
    // Without a list, every row is priced in table order. With one, rows follow the request order,
    // unknown refs are dropped and a ref given twice appears twice.
    if (!models) {
        for (const ModelRate& rate : CATALOG) rates.push_back(&rate);
    } else {
        for (const ModelRef& ref : *models) {
            // A ref with a provider must match both fields; without one, the first row with that
            // model_id wins.
            const auto it = std::find_if(std::begin(CATALOG), std::end(CATALOG), [&](const ModelRate& r) {
                return r.model_id == ref.model_id && (!ref.provider || r.provider == *ref.provider);
            });
            if (it != std::end(CATALOG)) rates.push_back(&*it);
        }
    }

    json estimates = json::array();
    for (const ModelRate* rate : rates) {
        // Computes dollars for one band. At 3 and 15 dollars per million, the mid band above gives
        // 1316/1e6*3 + 329/1e6*15 ≈ 0.0039 + 0.0049 = 0.0089.
        auto cost = [&](double in, double out) {
            return in / 1e6 * rate->input_usd_per_1m + out / 1e6 * rate->output_usd_per_1m;
        };
        // Kept unrounded so the euro figure is converted before it is rounded.
        const double mid = cost(in_mid, out_mid);
        estimates.push_back(json{{"provider", rate->provider},
                                 {"model_id", rate->model_id},
                                 {"display_name", rate->display_name},
                                 {"tier", rate->tier},
                                 {"input_usd_per_1m", rate->input_usd_per_1m},
                                 {"output_usd_per_1m", rate->output_usd_per_1m},
                                 {"cost_low_usd", round_to(cost(in_low, out_low), 6)},
                                 {"cost_mid_usd", round_to(mid, 6)},
                                 {"cost_high_usd", round_to(cost(in_high, out_high), 6)},
                                 {"cost_mid_eur", round_to(mid * USD_TO_EUR, 6)},
                                 {"note", note_json(*rate)}});
    }
    // Token counts are rounded to whole tokens, while pages_equiv may be fractional, e.g. 5000
    // characters give 1.85 pages.
    return json{{"assumptions",
                 json{{"chars", characters},
                      {"pages_equiv", round_to(c / CHARS_PER_PAGE, 2)},
                      {"chars_per_page", CHARS_PER_PAGE},
                      {"input_output_ratio", input_output_ratio},
                      {"input_tokens_low", std::llround(in_low)},
                      {"input_tokens_mid", std::llround(in_mid)},
                      {"input_tokens_high", std::llround(in_high)},
                      {"output_tokens_mid", std::llround(out_mid)},
                      {"chars_per_token_low_band", CHARS_PER_TOKEN_HIGH},
                      {"chars_per_token_mid_band", CHARS_PER_TOKEN_MID},
                      {"chars_per_token_high_band", CHARS_PER_TOKEN_LOW}}},
                {"catalog", catalog_block(today)},
                {"estimates", std::move(estimates)}};
}

// Seat i takes row i % 4, so six seats give rows 0, 1, 2, 3, 0, 1; a size of 0 or below gives an
// empty list.
std::vector<std::pair<std::string, std::string>> synthetic_panel(std::int64_t panel_size, bool fast_mode,
                                                                 bool deep_reasoning) {
    // The fast list is used only when fast_mode is set and deep_reasoning is not, so deep
    // reasoning overrides fast mode.
    const auto& base = (fast_mode && !deep_reasoning) ? FAST_PANEL : BASE_PANEL;
    std::vector<std::pair<std::string, std::string>> seats;
    for (std::int64_t i = 0; i < panel_size; ++i)
        seats.emplace_back(std::string(base[i % 4][0]), std::string(base[i % 4][1]));
    return seats;
}

json estimate_scenario(const ScenarioAssumptions& a, const std::vector<std::pair<std::string, std::string>>& panel_models,
                       std::chrono::year_month_day today) {
    if (a.panel_size <= 0) throw PricingArgumentError("panel_size must be > 0");
    if (a.rounds <= 0) throw PricingArgumentError("rounds must be > 0");
    // Each seat needs exactly one (provider, model) pair; panel_size 3 with four pairs is
    // rejected.
    if (static_cast<std::int64_t>(panel_models.size()) != a.panel_size)
        throw PricingArgumentError(fmt::format("panel_models must list exactly {} entries (got {})", a.panel_size,
                                               panel_models.size()));

    std::vector<ModelRef> refs;
    for (const auto& [provider, model] : panel_models) refs.push_back(ModelRef{provider, model});
    // Prices one call of avg_chars_per_call for each seat's model. A value of 0 or below, or a
    // ratio not above 0, throws PricingArgumentError from estimate.
    const json per_call = estimate(std::nullopt, a.avg_chars_per_call, a.input_output_ratio, refs, today);
    // Looks up by model_id only and returns the first match, so seats sharing a model share one
    // per-call entry; returns nullptr for a model the table lacks.
    auto per_call_for = [&](std::string_view model_id) -> const json* {
        for (const json& e : per_call["estimates"])
            if (e["model_id"] == model_id) return &e;
        return nullptr;
    };

    // With the defaults (3 seats, 10 rounds), each member makes 11 calls, the shared roles make
    // 21, and calls_total is 3*11 + 21 = 54.
    const std::int64_t calls_per_member = 1 + a.rounds;
    const std::int64_t calls_shared = 1 + 2 * a.rounds;
    const std::int64_t calls_total = a.panel_size * calls_per_member + calls_shared;

    // Picks the seat model with the highest mid per-call cost, compared on the 6-decimal values;
    // on a tie the earlier entry stays.
    const json* most_expensive = nullptr;
    for (const json& e : per_call["estimates"])
        if (most_expensive == nullptr || e["cost_mid_usd"].get<double>() > (*most_expensive)["cost_mid_usd"].get<double>())
            most_expensive = &e;

    // Gives each seat's session cost as the per-call band figures times calls_per_member, at 4
    // decimals; a seat whose model the table lacks gets no entry.
    json panel_breakdown = json::array();
    for (const auto& [provider, model] : panel_models) {
        const json* e = per_call_for(model);
        if (e == nullptr) continue;
        const double calls = static_cast<double>(calls_per_member);
        panel_breakdown.push_back(json{{"provider", (*e)["provider"]},
                                       {"model_id", (*e)["model_id"]},
                                       {"display_name", (*e)["display_name"]},
                                       {"tier", (*e)["tier"]},
                                       {"calls", calls_per_member},
                                       {"per_call_mid_usd", (*e)["cost_mid_usd"]},
                                       {"session_low_usd", round_to((*e)["cost_low_usd"].get<double>() * calls, 4)},
                                       {"session_mid_usd", round_to((*e)["cost_mid_usd"].get<double>() * calls, 4)},
                                       {"session_high_usd", round_to((*e)["cost_high_usd"].get<double>() * calls, 4)},
                                       {"session_mid_eur", round_to((*e)["cost_mid_eur"].get<double>() * calls, 4)}});
    }

    // Stays null when no seat model is in the table.
    json shared_calls = nullptr;
    if (most_expensive != nullptr) {
        const double calls = static_cast<double>(calls_shared);
        shared_calls = json{{"model", (*most_expensive)["display_name"]},
                            {"reason", "synth + moderator + short-tail, priced at the most expensive panel slot"},
                            {"low_usd", round_to((*most_expensive)["cost_low_usd"].get<double>() * calls, 4)},
                            {"mid_usd", round_to((*most_expensive)["cost_mid_usd"].get<double>() * calls, 4)},
                            {"high_usd", round_to((*most_expensive)["cost_high_usd"].get<double>() * calls, 4)}};
    }

    // ---- Phase breakdown and the phase × model matrix; the session total comes from it alone.
    const ModelRate* expensive = nullptr;
    // Columns are the panel models in seat order without repeats, followed by the shared-role
    // models not already among them.
    std::vector<std::string> model_order;
    for (const auto& [provider, model] : panel_models) {
        if (std::find(model_order.begin(), model_order.end(), model) == model_order.end()) model_order.push_back(model);
        // expensive is chosen by the sum of the two list rates, not by the per-call cost used for
        // most_expensive, so the two can name different models; ties keep the earlier seat.
        const ModelRate* rate = rate_for(model);
        if (rate != nullptr && (expensive == nullptr || rate->input_usd_per_1m + rate->output_usd_per_1m >
                                                            expensive->input_usd_per_1m + expensive->output_usd_per_1m))
            expensive = rate;
    }
    std::vector<std::string_view> shared_models{INFRA_MODEL, MODERATOR_MODEL};
    // The pseudonymizer column, like the pseudonymize row below, exists only when mandatsmodus is
    // set.
    if (a.mandatsmodus) shared_models.push_back(PSEUDONYMIZER_MODEL);
    for (std::string_view model : shared_models)
        if (std::find(model_order.begin(), model_order.end(), model) == model_order.end()) model_order.emplace_back(model);

    std::vector<const PhaseProfile*> phases;
    for (const PhaseProfile& p : PHASE_PROFILES)
        if (p.key != "pseudonymize" || a.mandatsmodus) phases.push_back(&p);

    const std::int64_t seats = a.panel_size;
    // One row per phase and one column per model_order entry, all starting at zero.
    std::vector<std::vector<double>> cells(phases.size(), std::vector<double>(model_order.size(), 0.0));
    // Every model passed here was added to model_order above, so the index always names a real
    // column.
    auto column = [&](std::string_view model) {
        return static_cast<std::size_t>(std::find(model_order.begin(), model_order.end(), model) - model_order.begin());
    };
    json phase_breakdown = json::array();
    for (std::size_t r = 0; r < phases.size(); ++r) {
        const PhaseProfile& p = *phases[r];
        std::int64_t calls = 0;
        // Sets the call count for each phase. With 3 seats and 10 rounds: phase1 3, phase3 30,
        // phase5 1, moderator and shorttail 10 each; the remaining pseudonymize row takes
        // pseudonymize_calls.
        if (p.key == "phase1") calls = seats;
        else if (p.key == "phase3") calls = seats * a.rounds;
        else if (p.key == "phase5") calls = 1;
        else if (p.key == "moderator" || p.key == "shorttail") calls = a.rounds;
        else calls = a.pseudonymize_calls;

        // Prices a role at one fixed model; if that id is not in the table, the row stays zero.
        auto add_fixed = [&](std::string_view model) {
            if (const ModelRate* rate = rate_for(model))
                cells[r][column(model)] += one_call_cost(p, *rate) * static_cast<double>(calls);
        };
        switch (p.priced_at) {
            case PricedAt::panel_member: {
                // Splits the phase's calls evenly across seats: phase1 gives 3/3 = 1 call per
                // seat, phase3 gives 30/3 = 10. Seats that share a model add into the same column.
                const double per_seat = static_cast<double>(calls / seats);
                for (const auto& [provider, model] : panel_models)
                    if (const ModelRate* rate = rate_for(model))
                        cells[r][column(model)] += one_call_cost(p, *rate) * per_seat;
                break;
            }
            case PricedAt::panel_expensive:
                // Synthesis is charged entirely to the seat model with the highest list rates;
                // with no known seat model it adds nothing.
                if (expensive != nullptr)
                    cells[r][column(expensive->model_id)] += one_call_cost(p, *expensive) * static_cast<double>(calls);
                break;
            case PricedAt::moderator: add_fixed(MODERATOR_MODEL); break;
            case PricedAt::infra: add_fixed(INFRA_MODEL); break;
            case PricedAt::pseudonymizer: add_fixed(PSEUDONYMIZER_MODEL); break;
        }
        // Sums the row unrounded and rounds only for output.
        double row_total = 0;
        for (double cell : cells[r]) row_total += cell;
        phase_breakdown.push_back(json{{"phase", p.key},
                                       {"label", p.label},
                                       {"calls", calls},
                                       {"priced_at", priced_at_name(p.priced_at)},
                                       {"input_chars_per_call", p.input_chars},
                                       {"output_chars_per_call", p.output_chars},
                                       {"cost_usd", round_to(row_total, 4)},
                                       {"cost_eur", round_to(row_total * USD_TO_EUR, 4)}});
    }

    // Keys the matrix by phase key and model id. Cells and totals are each rounded from unrounded
    // sums, so rounded cells need not add up exactly to the rounded totals.
    json phase_order = json::array(), phase_labels = json::object();
    json cells_usd = json::object(), cells_eur = json::object();
    json row_usd = json::object(), row_eur = json::object();
    std::vector<double> col_totals(model_order.size(), 0.0);
    double grand = 0;
    for (std::size_t r = 0; r < phases.size(); ++r) {
        const PhaseProfile& p = *phases[r];
        phase_order.push_back(p.key);
        phase_labels[std::string(p.key)] = p.label;
        json usd = json::object(), eur = json::object();
        double row = 0;
        for (std::size_t m = 0; m < model_order.size(); ++m) {
            usd[model_order[m]] = round_to(cells[r][m], 4);
            eur[model_order[m]] = round_to(cells[r][m] * USD_TO_EUR, 4);
            row += cells[r][m];
            col_totals[m] += cells[r][m];
        }
        cells_usd[std::string(p.key)] = std::move(usd);
        cells_eur[std::string(p.key)] = std::move(eur);
        row_usd[std::string(p.key)] = round_to(row, 4);
        row_eur[std::string(p.key)] = round_to(row * USD_TO_EUR, 4);
        grand += row;
    }
    json model_names = json::object(), col_usd = json::object(), col_eur = json::object();
    for (std::size_t m = 0; m < model_order.size(); ++m) {
        const ModelRate* rate = rate_for(model_order[m]);
        // A model missing from the table is shown by its id.
        model_names[model_order[m]] = rate != nullptr ? std::string(rate->display_name) : model_order[m];
        col_usd[model_order[m]] = round_to(col_totals[m], 4);
        col_eur[model_order[m]] = round_to(col_totals[m] * USD_TO_EUR, 4);
    }
    json cost_matrix{{"phase_order", std::move(phase_order)},
                     {"phase_labels", std::move(phase_labels)},
                     {"model_order", model_order},
                     {"model_display_names", std::move(model_names)},
                     {"cells_usd", std::move(cells_usd)},
                     {"cells_eur", std::move(cells_eur)},
                     {"row_totals_usd", std::move(row_usd)},
                     {"row_totals_eur", std::move(row_eur)},
                     {"col_totals_usd", std::move(col_usd)},
                     {"col_totals_eur", std::move(col_eur)},
                     {"grand_total_usd", round_to(grand, 4)},
                     {"grand_total_eur", round_to(grand * USD_TO_EUR, 4)}};

    // Reuses the catalog block of the per-call estimate. The session total scales the mid grand
    // total by the band ratios: low is grand*3.8/4.5 and high is grand*3.8/3.0, so a mid of 10
    // dollars gives about 8.4444 and 12.6667.
    return json{{"scenario", json{{"panel_size", a.panel_size},
                                  {"rounds", a.rounds},
                                  {"fast_mode", a.fast_mode},
                                  {"deep_reasoning", a.deep_reasoning},
                                  {"avg_chars_per_call", a.avg_chars_per_call},
                                  {"input_output_ratio", a.input_output_ratio},
                                  {"calls_per_member", calls_per_member},
                                  {"calls_shared", calls_shared},
                                  {"calls_total", calls_total}}},
                {"phase_breakdown", std::move(phase_breakdown)},
                {"cost_matrix", std::move(cost_matrix)},
                {"catalog", per_call["catalog"]},
                {"panel_breakdown", std::move(panel_breakdown)},
                {"shared_calls", std::move(shared_calls)},
                {"session_total", json{{"low_usd", round_to(grand * CHARS_PER_TOKEN_MID / CHARS_PER_TOKEN_HIGH, 4)},
                                       {"mid_usd", round_to(grand, 4)},
                                       {"high_usd", round_to(grand * CHARS_PER_TOKEN_MID / CHARS_PER_TOKEN_LOW, 4)},
                                       {"mid_eur", round_to(grand * USD_TO_EUR, 4)}}}};
}

// Lists every table row in table order, each with its source_url.
json catalog_json() {
    json models = json::array();
    for (const ModelRate& rate : CATALOG)
        models.push_back(json{{"provider", rate.provider},
                              {"model_id", rate.model_id},
                              {"display_name", rate.display_name},
                              {"tier", rate.tier},
                              {"input_usd_per_1m", rate.input_usd_per_1m},
                              {"output_usd_per_1m", rate.output_usd_per_1m},
                              {"source_url", rate.source_url},
                              {"note", note_json(rate)}});
    // The verification date is in the estimate replies' catalog block.
    return json{{"last_verified", nullptr}, {"models", std::move(models)}};
}

}  // namespace qv::pricing
