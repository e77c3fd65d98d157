// Cost estimate routes. Query values are checked against their bounds here, so a bad value answers
// 400 naming the parameter instead of reaching the estimator.
#include "backend/api/pricing_routes.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "backend/api/route_support.hpp"
#include "backend/main.hpp"
#include "backend/pricing/cost_estimator.hpp"
#include "backend/server/router.hpp"

namespace qv {

namespace {

using pricing::PricingArgumentError;

// The whole text must parse: "3.5x" fails because parsing stops before the end, "inf" and "nan"
// fail the finiteness check, and "1e3" is accepted as 1000.
double parse_real(std::string_view name, const std::string& text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        throw ApiError(400, fmt::format("{} must be a number, got '{}'", name, text));
    return value;
}

// An absent parameter yields none so the caller's default applies; both bounds are inclusive, and
// the message echoes the raw text, printing bounds such as 0.1 and 500 in short form.
std::optional<double> query_real(const HttpRequest& request, std::string_view name, double low, double high) {
    const auto text = request.query_param(name);
    if (!text) return std::nullopt;
    const double value = parse_real(name, *text);
    if (value < low || value > high)
        throw ApiError(400, fmt::format("{} must be between {:g} and {:g}, got {}", name, low, high, *text));
    return value;
}

// Presence is checked first, so the fallback of 0 given to query_int is never the value that
// results from an absent parameter; the message shows the parsed value.
std::optional<std::int64_t> query_integer(const HttpRequest& request, std::string_view name, std::int64_t low,
                                          std::int64_t high) {
    if (!request.query_param(name)) return std::nullopt;
    const std::int64_t value = query_int(request, name, 0);
    if (value < low || value > high)
        throw ApiError(400, fmt::format("{} must be between {} and {}, got {}", name, low, high, value));
    return value;
}

// An absent flag is false; only the listed spellings count, so "TRUE" answers 400.
bool query_bool(const HttpRequest& request, std::string_view name) {
    const auto text = request.query_param(name);
    if (!text) return false;
    for (std::string_view yes : {"true", "1", "yes", "on", "True"})
        if (*text == yes) return true;
    for (std::string_view no : {"false", "0", "no", "off", "False"})
        if (*text == no) return false;
    throw ApiError(400, fmt::format("{} must be a boolean, got '{}'", name, *text));
}

// Only pricing argument errors become 400; any other exception propagates.
template <class F>
json answer_or_400(F&& estimate) {
    try {
        return estimate();
    } catch (const PricingArgumentError& e) {
        throw ApiError(400, e.what());
    }
}

// Only a JSON boolean true counts; a missing key, the number 1 or the string "true" all give
// false.
bool record_flag(const json& record, std::string_view key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

// A missing key gives null, so every field of the session summary is present in the reply.
json record_value(const json& record, std::string_view key) {
    const auto it = record.find(key);
    return it == record.end() ? json(nullptr) : *it;
}

}  // namespace

void register_pricing_routes(Router& router, Persistence store) {
    router.get("/pricing/estimate", [](HttpRequest& request) -> awaitable<HttpResponse> {
        // Inclusive bounds are pages 0.1 to 500, chars 100 to 2,000,000 and ratio 0.1 to 20, with
        // the ratio defaulting to 3.0 here; for example "?chars=5000" leaves pages unset and
        // passes chars 5000.
        std::optional<double> pages = query_real(request, "pages", 0.1, 500);
        const std::optional<std::int64_t> chars = query_integer(request, "chars", 100, 2'000'000);
        const double ratio = query_real(request, "input_output_ratio", 0.1, 20.0).value_or(3.0);
        if (pages && chars) throw ApiError(400, "Pass only one of ``pages`` / ``chars``.");
        // Neither one given means one page.
        if (!pages && !chars) pages = 1.0;
        std::optional<std::vector<pricing::ModelRef>> models;
        // Repeated "models" parameters are collected and empty ones skipped; if none is left,
        // `models` stays none rather than becoming an empty list.
        for (const std::string& id : request.query.all("models")) {
            if (id.empty()) continue;
            if (!models) models.emplace();
            // Only the model id is known here, so the provider is left unset.
            models->push_back(pricing::ModelRef{std::nullopt, id});
        }
        co_return json_response(answer_or_400([&] { return pricing::estimate(pages, chars, ratio, models); }));
    });

    router.get("/pricing/estimate-scenario", [](HttpRequest& request) -> awaitable<HttpResponse> {
        pricing::ScenarioAssumptions a;
        // The defaults without parameters are 3 seats, 10 rounds, 5000 characters per call, ratio
        // 4.0 and 4 pseudonymize calls, with every flag false.
        a.panel_size = query_integer(request, "panel_size", 1, 12).value_or(3);
        a.rounds = query_integer(request, "rounds", 1, 50).value_or(10);
        a.fast_mode = query_bool(request, "fast_mode");
        a.deep_reasoning = query_bool(request, "deep_reasoning");
        a.avg_chars_per_call = query_integer(request, "avg_chars_per_call", 500, 50'000).value_or(5000);
        a.input_output_ratio = query_real(request, "input_output_ratio", 0.1, 20.0).value_or(4.0);
        a.mandatsmodus = query_bool(request, "mandatsmodus");
        a.pseudonymize_calls = query_integer(request, "pseudonymize_calls", 1, 20).value_or(4);
        // The seats are made up from the panel size and the two modes, since this route has no
        // real panel.
        const auto seats = pricing::synthetic_panel(a.panel_size, a.fast_mode, a.deep_reasoning);
        co_return json_response(answer_or_400([&] { return pricing::estimate_scenario(a, seats); }));
    });

    router.get("/pricing/estimate-session/{session_id}", [store](HttpRequest& request) -> awaitable<HttpResponse> {
        const std::string id = request.path_param("session_id");
        // Query values are checked before the session is loaded, so a bad value answers 400 even
        // for an unknown session.
        const std::optional<std::int64_t> rounds = query_integer(request, "rounds", 1, 50);
        pricing::ScenarioAssumptions a;
        a.avg_chars_per_call = query_integer(request, "avg_chars_per_call", 500, 50'000).value_or(5000);
        a.input_output_ratio = query_real(request, "input_output_ratio", 0.1, 20.0).value_or(4.0);
        const json record = load_session_or_404(store, id);
        const auto snapshot = record.find("panel_snapshot");
        // The snapshot must be a non-empty array; a missing, non-array or empty snapshot answers
        // 400.
        if (snapshot == record.end() || !snapshot->is_array() || snapshot->empty())
            throw ApiError(400, fmt::format("Session {} has no panel_snapshot — cannot estimate its cost.", id));
        std::vector<std::pair<std::string, std::string>> seats;
        // A seat that is not an object, or whose provider or model is not a string, contributes
        // empty strings but still counts toward the panel size.
        for (const json& seat : *snapshot) {
            const json provider = seat.is_object() ? record_value(seat, "provider") : json();
            const json model = seat.is_object() ? record_value(seat, "model") : json();
            seats.emplace_back(provider.is_string() ? provider.get<std::string>() : "",
                               model.is_string() ? model.get<std::string>() : "");
        }
        json max_rounds = nullptr;
        // max_rounds is taken only when it is an integer; 6.0 or "6" leaves it null.
        if (const auto consensus = record.find("consensus_config"); consensus != record.end() && consensus->is_object())
            if (const auto it = consensus->find("max_rounds"); it != consensus->end() && it->is_number_integer())
                max_rounds = *it;
        // The panel size is the snapshot's length.
        a.panel_size = static_cast<std::int64_t>(seats.size());
        // An explicit rounds parameter wins, then the session's max_rounds, then 10; for example
        // no parameter and max_rounds 6 gives 6, while a null max_rounds gives 10.
        a.rounds = rounds.value_or(max_rounds.is_number_integer() ? max_rounds.get<std::int64_t>() : 10);
        // Each flag needs a boolean true in the record, so a missing flag counts as off.
        a.fast_mode = record_flag(record, "fast_mode");
        a.deep_reasoning = record_flag(record, "deep_reasoning");
        a.mandatsmodus = record_flag(record, "mandatsmodus");
        json reply = answer_or_400([&] { return pricing::estimate_scenario(a, seats); });
        // The reply carries the session summary, with max_rounds null when the record has none and
        // rounds_used_for_estimate showing which of the three sources applied.
        reply["session"] = json{{"id", id},
                                {"short_id", record_value(record, "short_id")},
                                {"title", record_value(record, "title")},
                                {"status", record_value(record, "status")},
                                {"panel_size", a.panel_size},
                                {"fast_mode", a.fast_mode},
                                {"deep_reasoning", a.deep_reasoning},
                                {"mandatsmodus", a.mandatsmodus},
                                {"max_rounds", max_rounds},
                                {"rounds_used_for_estimate", a.rounds}};
        co_return json_response(reply);
    });

    router.get("/pricing/catalog", [](HttpRequest&) -> awaitable<HttpResponse> {
        // Returns the estimator's price catalogue as is, with no parameters to check.
        co_return json_response(pricing::catalog_json());
    });
}

// The store is taken from the application's state and copied into the session route's lambda.
void mount_pricing_routes(App& app) { register_pricing_routes(app.router(), *app.state().store); }

}  // namespace qv
