// The settings route group. Saving settings overlays the body's top-level sections on the stored
// override file, validates the result before anything is written, and stops normal streams when the
// compliance flag has just gone on.
#include "backend/api/settings_routes.hpp"

#include <fmt/format.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <memory>

#include "backend/api/orchestrator_runner.hpp"
#include "backend/api/route_support.hpp"
#include "backend/settings/config_store.hpp"
#include "backend/settings/help_cards.hpp"
#include "backend/settings/model_catalogue.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/util/log.hpp"

namespace qv {

namespace {

// Built on first use and shared by every handler in this file that logs.
LogChannel& settings_log() {
    static LogChannel log("api.settings");
    return log;
}

// The five slots without which onboarding is not finished, in the order the wizard asks for them.
constexpr std::array<std::string_view, 5> MANDATORY_SLOTS{"anthropic", "openai", "google", "voyage", "tavily"};

// An exact, case-sensitive match against SUPPORTED_PROVIDERS. It drives the 400 on every per-slot
// key route.
bool is_slot(std::string_view slot) {
    return std::find(SUPPORTED_PROVIDERS.begin(), SUPPORTED_PROVIDERS.end(), slot) != SUPPORTED_PROVIDERS.end();
}

// "['anthropic', 'brave', ...]"
std::string supported_list() {
    // The first slot is added without a separator because `out` then holds only the bracket (size
    // 1). For example, slots a and b give "['a', 'b']".
    std::string out = "[";
    for (auto slot : SUPPORTED_PROVIDERS) out += (out.size() > 1 ? ", '" : "'") + std::string(slot) + "'";
    return out + "]";
}

// Only the PUT key route passes with_list, so only its 400 detail names the supported slots.
std::string slot_or_400(const HttpRequest& request, bool with_list = false) {
    std::string slot = request.path_param("provider");
    if (is_slot(slot)) return slot;
    std::string detail = fmt::format("Unknown provider '{}'", slot);
    if (with_list) detail += ". Supported: " + supported_list();
    throw ApiError(400, detail);
}

// The body's `value` trimmed. Throws 400 "Empty key" when it is missing or blank, and 400 when it
// holds a control character: such a value would split the header of the test request.
std::string candidate_key(const HttpRequest& request) {
    json body = read_json_object(request);
    std::optional<std::string> value = body_text(body, "value");
    std::string key = value ? *value : std::string();
    // Whitespace alone counts as empty. For "  sk-1 \n", first is 2 and the last non-blank index
    // is 5, so the length is 5 - 2 + 1 = 4, which gives "sk-1".
    auto first = key.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) throw ApiError(400, "Empty key");
    key = key.substr(first, key.find_last_not_of(" \t\n\v\f\r") - first + 1);
    if (key_has_control_characters(key)) throw ApiError(400, "Key contains control characters");
    return key;
}

json effective_config_json(const SettingsRoutesContext& context) {
    json out;
    to_json(out, compute_effective_config(context.config_data_dir));
    return out;
}

// Any failure to compute the configuration counts as "not required". So after a broken
// configuration, a saved one with the flag on is treated as a flip and stops streams.
bool mandatsmodus_required_now(const SettingsRoutesContext& context) {
    try {
        return compute_effective_config(context.config_data_dir).compliance.mandatsmodus_required;
    } catch (const std::exception&) {
        return false;
    }
}

// Stops every running stream whose session is not in Mandatsmodus; the sessions keep their status.
awaitable<json> stop_normal_streams(const SettingsRoutesContext& context) {
    // An empty runner function and a null runner both mean nothing is running, and an empty list
    // comes back.
    json stopped = json::array();
    OrchestratorRunner* runner = context.runner ? context.runner() : nullptr;
    if (runner == nullptr) co_return stopped;
    // Finished streams are skipped. So are streams whose session record cannot be loaded or has
    // the mandatsmodus flag, and those keep running.
    for (const auto& entry : runner->list_running()) {
        if (entry.value("done", false)) continue;
        std::string session_id = entry.value("session_id", "");
        std::string stream_id = entry.value("stream_id", "");
        json record;
        try {
            record = context.store.load_session(session_id);
        } catch (const std::exception&) {
            continue;
        }
        if (body_flag(record, "mandatsmodus")) continue;
        // A stream is listed only when cancel reports true. Any other failure is logged, and the
        // loop goes on to the next stream.
        try {
            if (co_await runner->cancel(session_id, stream_id))
                stopped.push_back(json{{"session_id", session_id}, {"stream_id", stream_id}});
        } catch (const boost::system::system_error& e) {
            // An aborted operation is rethrown rather than logged. This ends the loop, and the
            // cancellation reaches the caller.
            if (e.code() == asio::error::operation_aborted) throw;
            settings_log().warning("Failed to cancel {}/{} on compliance flip", session_id, stream_id);
        } catch (const std::exception&) {
            settings_log().warning("Failed to cancel {}/{} on compliance flip", session_id, stream_id);
        }
    }
    co_return stopped;
}

// Every slot id, alphabetically, to whether a key is available; keychain reads stay off the loop.
awaitable<json> keys_status() {
    json out = json::object();
    // Slots are read one after another, each awaited before the next starts.
    for (auto slot : SUPPORTED_PROVIDERS) out[std::string(slot)] = (co_await get_key_async(std::string(slot))).has_value();
    co_return out;
}

awaitable<json> verify_slot(std::string slot, KeyTestOptions options) {
    std::optional<std::string> key = co_await get_key_async(slot);
    // An empty stored key is treated like a missing one. No test request is made, and the latency
    // is 0.
    if (!key || key->empty()) {
        co_return json{{"provider", slot},
                       {"status", "not_set"},
                       {"valid", false},
                       {"error", "No key stored for this provider."},
                       {"latency_ms", 0}};
    }
    TestResult result = co_await test_key(slot, *key, options);
    co_return json{{"provider", slot},
                   {"status", verify_status(result)},
                   {"valid", result.valid},
                   {"error", result.error ? json(*result.error) : json(nullptr)},
                   {"latency_ms", result.latency_ms}};
}

using Context = std::shared_ptr<const SettingsRoutesContext>;

awaitable<HttpResponse> put_settings(Context context, HttpRequest& request) {
    json body = read_json_object(request);
    // This is read before anything is written, so the flip check compares the configuration before
    // and after this save.
    bool was_required = mandatsmodus_required_now(*context);
    json candidate = load_user_settings(context->config_data_dir);
    // The merge is shallow: each top-level section in the body replaces the stored section whole,
    // and sections the body leaves out stay as stored.
    for (const auto& [section, value] : body.items()) candidate[section] = value;
    try {
        // Validation runs on the merged candidate before saving, so a rejected body leaves the
        // override file untouched.
        build_effective_config(candidate);
    } catch (const ConfigValidationError& e) {
        throw ApiError(400, fmt::format("Invalid settings: {}", e.what()));
    }
    save_user_settings(candidate, context->config_data_dir);
    // The cache is cleared before the recompute below, so it reads the file just saved.
    invalidate_cache();
    bool required = compute_effective_config(context->config_data_dir).compliance.mandatsmodus_required;
    json stopped = json::array();
    // Streams are stopped only when the flag goes from off to on, not on every save while it stays
    // on.
    if (required && !was_required) stopped = co_await stop_normal_streams(*context);
    co_return json_response(json{{"status", "saved"}, {"stopped_streams", std::move(stopped)}});
}

awaitable<HttpResponse> put_key(Context context, HttpRequest& request) {
    std::string slot = slot_or_400(request, true);
    std::string key = candidate_key(request);
    // The key is tested before it is stored. A failed test answers normally with saved false and
    // the test's error, and nothing is written.
    TestResult result = co_await test_key(slot, key, context->key_test);
    if (!result.valid)
        co_return json_response(json{{"saved", false}, {"valid", false}, {"error", result.error.value_or("")}});
    try {
        set_key(slot, key);
    } catch (const KeychainError& e) {
        throw ApiError(500, e.what());
    }
    co_return json_response(json{{"saved", true}, {"valid", true}, {"latency_ms", result.latency_ms}});
}

awaitable<HttpResponse> verify_all(Context context) {
    // verify_slot({}, {}) appears only inside decltype, so it never runs; it just names the
    // deferred operation type that the vector holds.
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, verify_slot({}, {}), asio::deferred));
    std::vector<Op> ops;
    for (auto slot : SUPPORTED_PROVIDERS)
        ops.push_back(asio::co_spawn(executor, verify_slot(std::string(slot), context->key_test), asio::deferred));
    // All slots are verified concurrently, and the group waits for every one. The completion order
    // is unused because errors and replies are indexed by launch position.
    auto [order, errors, replies] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    json out = json::object();
    for (std::size_t i = 0; i < SUPPORTED_PROVIDERS.size(); ++i) {
        // The first failed slot in SUPPORTED_PROVIDERS order is rethrown, and every other reply is
        // discarded.
        if (errors[i]) std::rethrow_exception(errors[i]);
        out[std::string(SUPPORTED_PROVIDERS[i])] = std::move(replies[i]);
    }
    co_return json_response(out);
}

}  // namespace

void register_settings_routes(Router& router, SettingsRoutesContext settings) {
    // One immutable context is shared by every handler through the shared pointer, so it lives as
    // long as any registered route.
    auto context = std::make_shared<const SettingsRoutesContext>(std::move(settings));

    router.get("/settings", [context](HttpRequest&) -> awaitable<HttpResponse> {
        json config;
        try {
            config = effective_config_json(*context);
        } catch (const ConfigError& e) {
            throw ApiError(500, fmt::format("Could not compute the configuration: {}", e.what()));
        }
        co_return json_response(config);
    });
    router.put("/settings", [context](HttpRequest& request) { return put_settings(context, request); });

    router.get("/settings/onboarding-status", [context](HttpRequest&) -> awaitable<HttpResponse> {
        json key_status = co_await keys_status();
        json missing = json::array();
        // Missing mandatory slots are listed in MANDATORY_SLOTS order. key_status still reports
        // every supported slot.
        for (auto slot : MANDATORY_SLOTS)
            if (!key_status[std::string(slot)].get<bool>()) missing.push_back(slot);
        bool needs_keys = !missing.empty();
        co_return json_response(json{{"needs_config_file", onboarding_needed(context->config_data_dir)},
                                     {"needs_keys", needs_keys},
                                     {"missing_mandatory_keys", std::move(missing)},
                                     {"key_status", std::move(key_status)}});
    });

    // This route answers with presence flags only, keyed by slot.
    router.get("/settings/keys", [](HttpRequest&) -> awaitable<HttpResponse> {
        co_return json_response(co_await keys_status());
    });
    router.post("/settings/keys/verify-all", [context](HttpRequest&) { return verify_all(context); });
    router.put("/settings/keys/{provider}", [context](HttpRequest& request) { return put_key(context, request); });
    router.del("/settings/keys/{provider}", [](HttpRequest& request) -> awaitable<HttpResponse> {
        // Unknown slots get a 400 without the supported list. A keychain failure becomes a 500
        // carrying its message.
        std::string slot = slot_or_400(request);
        bool deleted = false;
        try {
            deleted = delete_key(slot);
        } catch (const KeychainError& e) {
            throw ApiError(500, e.what());
        }
        co_return json_response(json{{"deleted", deleted}});
    });
    // This tests the key from the body without storing it. The stored key is neither read nor
    // changed.
    router.post("/settings/keys/{provider}/test", [context](HttpRequest& request) -> awaitable<HttpResponse> {
        std::string slot = slot_or_400(request);
        std::string key = candidate_key(request);
        co_return json_response(test_result_json(co_await test_key(slot, key, context->key_test)));
    });
    // This tests the key already stored for the slot, with the same result shape as each entry of
    // verify-all.
    router.post("/settings/keys/{provider}/verify", [context](HttpRequest& request) -> awaitable<HttpResponse> {
        std::string slot = slot_or_400(request);
        co_return json_response(co_await verify_slot(slot, context->key_test));
    });

    // One handler serves both GET and POST.
    auto status_check = [context](HttpRequest&) -> awaitable<HttpResponse> {
        co_return json_response(provider_statuses_json(co_await check_all_providers(context->status_check)));
    };
    router.get("/settings/status-check", status_check);
    router.post("/settings/status-check", status_check);

    router.get("/settings/help", [](HttpRequest&) -> awaitable<HttpResponse> {
        json cards = json::array();
        for (const auto& card : all_help()) cards.push_back(provider_help_json(card));
        co_return json_response(cards);
    });
    // The slot is not checked with is_slot. Only get_help decides, and when it finds no card the
    // answer is 404 rather than 400.
    router.get("/settings/help/{provider}", [](HttpRequest& request) -> awaitable<HttpResponse> {
        std::string slot = request.path_param("provider");
        const ProviderHelp* card = get_help(slot);
        if (card == nullptr) throw ApiError(404, fmt::format("No help for '{}'", slot));
        co_return json_response(provider_help_json(*card));
    });
    // This returns the model catalogue as built by catalog_as_dict, with nothing in this file
    // added or filtered.
    router.get("/settings/catalog", [](HttpRequest&) -> awaitable<HttpResponse> {
        co_return json_response(catalog_as_dict());
    });
}

}  // namespace qv
