// Assembling the support bundle. Kept apart from the application headers (configuration model).
#include "backend/shell/routes/support_bundle.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <map>

#include "backend/session/session_index.hpp"
#include "backend/settings/config_store.hpp"

namespace qv {

namespace {

// The keys of `object` named in `keys`, in that order (null for a missing one).
json pick(const json& object, std::initializer_list<const char*> keys) {
    // A key absent from `object`, or every key when `object` is not an object, becomes null:
    // pick({"a":1}, {"a","b"}) gives {"a":1,"b":null}.
    json out = json::object();
    for (const char* key : keys) out[key] = object.is_object() ? object.value(key, json()) : json();
    return out;
}

// Takes only the listed fields of each section of the effective settings. Any failure while
// loading or reading them replaces the whole snapshot with a single `error` entry.
json preferences_snapshot(const std::optional<std::filesystem::path>& data_dir) {
    try {
        json config = compute_effective_config(data_dir);
        json panel = json::array();
        // One entry per panel seat, each cut down to its name, provider, model, temperature and
        // role display name.
        for (const auto& seat : config["panel"]) panel.push_back(pick(seat, {"name", "provider", "model", "temperature", "role_display_name"}));
        return json{{"panel", panel},
                    {"moderator", pick(config["moderator"], {"enabled", "provider", "model"})},
                    {"consensus", pick(config["consensus"], {"threshold", "max_rounds", "min_agreement_rounds",
                                                             "saturation_window", "saturation_epsilon"})},
                    {"phase3", pick(config["phase3"], {"default_mode", "allow_mode_changes", "hard_timeout_seconds",
                                                       "auto_downshift_after_round"})},
                    {"compliance", pick(config["compliance"], {"mandatsmodus_required"})},
                    {"embeddings", pick(config["embeddings"], {"provider", "model"})}};
    } catch (const std::exception& e) {
        return json{{"error", fmt::format("could not load settings: {}", e.what())}};
    }
}

// Counts sessions by status over at most SUPPORT_SESSION_LIST_LIMIT rows. For example, statuses
// done, done and empty give total 3 and per_status {done: 2, unknown: 1}.
json sessions_summary(const std::optional<std::filesystem::path>& index_path) {
    try {
        SessionIndex index(index_path);
        std::map<std::string, int> per_status;
        int total = 0;
        for (const SessionRow& row : index.list_sessions(SUPPORT_SESSION_LIST_LIMIT)) {
            // An empty status is counted under "unknown".
            ++per_status[row.status.empty() ? std::string("unknown") : row.status];
            ++total;
        }
        json counts = json::object();
        for (const auto& [status, count] : per_status) counts[status] = count;
        return json{{"total", total}, {"per_status", counts}};
    } catch (const std::exception& e) {
        return json{{"error", fmt::format("session list failed: {}", e.what())}};
    }
}

// True only for a JSON boolean true; a missing key, a null or the string "true" gives false.
bool flag(const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-array value becomes an empty array, so callers can iterate without checking.
json list_or_empty(const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_array() ? *it : json::array();
}

// Gives the size of an array or object, and 0 for anything else or a missing key, so only counts
// are reported and never contents.
std::size_t length_of(const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && (it->is_array() || it->is_object()) ? it->size() : 0;
}

// A session's settings only: never its texts.
json session_settings(const Persistence& store, const std::string& id) {
    try {
        json record = store.load_session(id);
        json panel = json::array();
        // Panel seats keep only their name, provider and model.
        for (const auto& seat : list_or_empty(record, "panel_snapshot")) panel.push_back(pick(seat, {"name", "provider", "model"}));
        return json{{"short_id", record.value("short_id", json())},
                    {"status", record.value("status", json())},
                    {"created_at", record.value("created_at", json())},
                    {"updated_at", record.value("updated_at", json())},
                    {"copies_per_provider", record.value("copies_per_provider", json())},
                    {"fast_mode", flag(record, "fast_mode")},
                    {"deep_reasoning", flag(record, "deep_reasoning")},
                    {"enable_tools", flag(record, "enable_tools")},
                    {"mandatsmodus", flag(record, "mandatsmodus")},
                    {"directive_preset_ids", list_or_empty(record, "directive_preset_ids")},
                    {"role_preset_ids", list_or_empty(record, "role_preset_ids")},
                    {"panel", panel},
                    {"rounds_count", length_of(record, "rounds")},
                    {"phase1_count", length_of(record, "phase1")}};
    } catch (const std::exception&) {
        // A session that cannot be loaded is still listed under the requested id, so the reader
        // sees which one failed.
        return json{{"id", id}, {"error", "load_failed"}};
    }
}

// ISO 8601 with microseconds and an explicit offset, e.g. 2026-12-16T08:07:05.123456+00:00.
std::string utc_now_iso() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Microseconds within the current second, taken from the same time point as the seconds so
    // that both halves agree.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // The formatted date and time take 19 characters, well inside the 32-byte buffer.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return fmt::format("{}.{:06d}+00:00", text, micros);
}

}  // namespace

// Each field is read only when it is present with the right type, so a partial body keeps the
// defaults for the rest.
SupportRequest parse_support_request(const json& body) {
    SupportRequest request;
    if (!body.is_object()) return request;
    // Non-string entries of session_ids are skipped, not rejected.
    if (auto it = body.find("session_ids"); it != body.end() && it->is_array())
        for (const auto& id : *it)
            if (id.is_string()) request.session_ids.push_back(id.get<std::string>());
    if (auto it = body.find("include_sessions"); it != body.end() && it->is_boolean())
        request.include_sessions = it->get<bool>();
    // Any JSON number is accepted: -5 gives 0, a value above the maximum gives the maximum, and
    // 12.7 is truncated to 12.
    if (auto it = body.find("log_lines"); it != body.end() && it->is_number()) {
        double lines = it->get<double>();
        request.log_lines = lines <= 0 ? 0 : lines >= shell::SUPPORT_LOG_MAX_LINES ? shell::SUPPORT_LOG_MAX_LINES
                                                                                   : static_cast<int>(lines);
    }
    return request;
}

json build_support_bundle(const SupportRequest& request, const SupportSources& sources,
                          const shell::SecretRedactor& redactor) {
    json sessions = json::array();
    // Sessions are described only when include_sessions is true, and only for the first
    // SUPPORT_MAX_SESSIONS ids. For example, 25 ids give 20 entries, and a repeated id is
    // described each time it appears.
    if (request.include_sessions) {
        for (std::size_t i = 0; i < request.session_ids.size() && i < SUPPORT_MAX_SESSIONS; ++i)
            sessions.push_back(session_settings(sources.store, request.session_ids[i]));
    }
    // The log tail is cut to request.log_lines and passed through the redactor, which removes
    // stored keys and the token by their exact text.
    return json{{"generated_at", utc_now_iso()},
                {"version", json{{"backend", sources.version}}},
                {"preferences", preferences_snapshot(sources.config_data_dir)},
                {"sessions_summary", sessions_summary(sources.index_path)},
                {"sessions", sessions},
                {"log_tail", shell::support_log_tail(sources.log_file, request.log_lines, redactor)}};
}

}  // namespace qv
