// The nine validators and the common frame around them: trimming, the clock, the time-out, the
// mapping of every failure to a result, and scrubbing the key out of whatever text comes back.
#include "backend/settings/key_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/url.hpp>
#include <functional>
#include <optional>
#include <span>

#include "backend/net/errors.hpp"
#include "backend/net/http_client.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// How much of a surprising answer's body an error text quotes.
constexpr std::size_t BODY_EXCERPT_CHARS = 200;
// Pushover keys are 30 characters; anything under 20 is a copy-and-paste accident.
constexpr std::size_t PUSHOVER_MIN_CHARS = 20;
constexpr std::string_view REDACTED = "[redacted]";

// A validator's judgement before the frame adds the latency.
struct Outcome {
    KeyVerdict verdict;
    std::optional<std::string> error;
};

Outcome accepted() { return {KeyVerdict::valid, std::nullopt}; }
Outcome refused(std::string message) { return {KeyVerdict::rejected, std::move(message)}; }

// A status the validator does not know what to make of: quota trouble when the service says so,
// otherwise unknown.
Outcome unexpected_status(const HttpReply& reply) {
    std::string excerpt(text::utf8_prefix(reply.body, BODY_EXCERPT_CHARS));
    std::string body = text::lower(reply.body);
    bool quota = reply.status == 429 || text::contains_any(body, {"quota", "insufficient"});
    return {quota ? KeyVerdict::quota : KeyVerdict::unknown,
            fmt::format("Unexpected status {}: {}", reply.status, excerpt)};
}

// The common rule of most validators: 200 valid, a listed status rejected with `message`.
Outcome judge(const HttpReply& reply, std::span<const int> rejected, std::string_view message) {
    if (reply.status == 200) return accepted();
    if (std::find(rejected.begin(), rejected.end(), reply.status) != rejected.end()) return refused(std::string(message));
    return unexpected_status(reply);
}

HttpCall make_call(std::string method, std::string url, const KeyTestOptions& options) {
    HttpCall call;
    call.method = std::move(method);
    call.url = std::move(url);
    call.total_timeout = options.timeout;
    call.connect_timeout = std::min<std::chrono::milliseconds>(options.timeout, std::chrono::seconds(10));
    // A quoted excerpt is all anyone reads of the body.
    call.max_body_bytes = 64 * 1024;
    return call;
}

std::string url_of(Service service, std::string_view path) { return service_base_url(service) + std::string(path); }

// One key check that is a single request: where it goes, how the key and a minimal body are put in,
// and which statuses mean the key itself was refused.
struct Probe {
    std::string_view slot;
    Service service;
    std::string_view method;
    std::string_view path;
    void (*prepare)(HttpCall& call, const std::string& key);
    std::array<int, 3> rejected;  // unused places hold -1
    std::string_view rejected_text;
};

void bearer(HttpCall& call, const std::string& key) { call.headers.emplace_back("Authorization", "Bearer " + key); }

void json_body(HttpCall& call, const json& body) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = dump_compact(body);
}

// Keys go in headers (or, for Tavily, the body), as the real calls send them: a query parameter would
// put them in every proxy's and server's access log.
constexpr Probe PROBES[] = {
    {"anthropic", Service::anthropic, "POST", "/v1/messages",
     [](HttpCall& call, const std::string& key) {
         call.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
         json_body(call, json{{"model", "claude-haiku-4-5-20251001"},
                              {"max_tokens", 1},
                              {"messages", json::array({json{{"role", "user"}, {"content", "ok"}}})}});
     },
     {401, 403, -1}, "Key rejected by Anthropic (401/403)"},
    {"openai", Service::openai, "GET", "/v1/models", bearer, {401, 403, -1}, "Key rejected by OpenAI (401/403)"},
    {"google", Service::google, "GET", "/v1beta/models",
     [](HttpCall& call, const std::string& key) { call.headers.emplace_back("x-goog-api-key", key); },
     {400, 401, 403}, "Key rejected by Google AI Studio"},
    {"mistral", Service::mistral, "GET", "/v1/models", bearer, {401, 403, -1}, "Key rejected by Mistral (401/403)"},
    {"voyage", Service::voyage, "POST", "/v1/embeddings",
     [](HttpCall& call, const std::string& key) {
         bearer(call, key);
         json_body(call, json{{"input", json::array({"ok"})}, {"model", "voyage-3-large"}});
     },
     {401, 403, -1}, "Key rejected by Voyage AI (401/403)"},
    {"tavily", Service::tavily, "POST", "/search",
     [](HttpCall& call, const std::string& key) {
         json_body(call, json{{"api_key", key}, {"query", "ok"}, {"max_results", 1}});
     },
     {401, 403, -1}, "Key rejected by Tavily (401/403)"},
    {"brave", Service::brave, "GET", "/res/v1/web/search?q=ok&count=1",
     [](HttpCall& call, const std::string& key) {
         call.headers = {{"X-Subscription-Token", key}, {"Accept", "application/json"}};
     },
     {401, 403, 422}, "Key rejected by Brave Search"},
};

const Probe* probe_of(std::string_view slot) {
    for (const auto& probe : PROBES)
        if (probe.slot == slot) return &probe;
    return nullptr;
}

awaitable<Outcome> run_probe(const Probe& probe, std::string key, KeyTestOptions options) {
    HttpCall call = make_call(std::string(probe.method), url_of(probe.service, probe.path), options);
    probe.prepare(call, key);
    HttpReply reply = co_await http_fetch(std::move(call));
    co_return judge(reply, probe.rejected, probe.rejected_text);
}

// Pushover takes the token only as a query parameter. The network layer's errors and logs name the
// URL without its query, and the frame scrubs the key from any text that might still quote it.
awaitable<Outcome> check_pushover_token(std::string key, KeyTestOptions options) {
    if (text::utf8_length(key) < PUSHOVER_MIN_CHARS)
        co_return refused("Pushover token looks too short (expected ~30 chars)");
    boost::urls::url url(url_of(Service::pushover, "/1/sounds.json"));
    url.params().append({"token", key});
    HttpCall call = make_call("GET", std::string(url.buffer()), options);
    HttpReply reply = co_await http_fetch(std::move(call));
    if (reply.status == 200) co_return accepted();
    Outcome outcome = refused(fmt::format("Pushover rejected the token (HTTP {})", reply.status));
    // Only a client error is about the token; a busy or broken service says nothing about it.
    if (reply.status == 429) outcome.verdict = KeyVerdict::quota;
    else if (reply.status < 400 || reply.status >= 500) outcome.verdict = KeyVerdict::unknown;
    co_return outcome;
}

// The user key can only be proven by a first notification; a length check catches truncated pastes.
awaitable<Outcome> check_pushover_user(std::string key, KeyTestOptions) {
    if (text::utf8_length(key) < PUSHOVER_MIN_CHARS)
        co_return refused("Pushover user key looks too short (expected ~30 chars)");
    co_return accepted();
}

// The checks that are more than one request: Pushover's token and user key.
using Validator = awaitable<Outcome> (*)(std::string, KeyTestOptions);

constexpr std::pair<std::string_view, Validator> SPECIAL_VALIDATORS[] = {
    {"pushover_token", check_pushover_token},
    {"pushover_user", check_pushover_user},
};

Validator special_validator_of(std::string_view slot) {
    for (const auto& [name, validator] : SPECIAL_VALIDATORS)
        if (name == slot) return validator;
    return nullptr;
}

// The slot's check, or nothing when the slot has none.
std::optional<awaitable<Outcome>> check_for(std::string_view slot, std::string key, KeyTestOptions options) {
    if (const Probe* probe = probe_of(slot)) return run_probe(*probe, std::move(key), options);
    if (Validator validator = special_validator_of(slot)) return validator(std::move(key), options);
    return std::nullopt;
}

// `text` with every occurrence of the key replaced, so an answer that echoes it cannot leak it.
std::string scrub(std::string text, std::string_view key) {
    if (key.empty()) return text;
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + REDACTED.size()))
        text.replace(at, key.size(), REDACTED);
    return text;
}

std::string timeout_text(std::chrono::milliseconds limit) {
    return fmt::format("Timed out after {:g}s — check your network", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace

json test_result_json(const TestResult& result) {
    return json{{"valid", result.valid},
                {"latency_ms", result.latency_ms},
                {"error", result.error ? json(*result.error) : json(nullptr)}};
}

std::string_view verify_status(const TestResult& result) {
    switch (result.verdict) {
        case KeyVerdict::valid: return "valid";
        case KeyVerdict::rejected: return "invalid";
        case KeyVerdict::quota: return "quota";
        case KeyVerdict::unknown: break;
    }
    return "unknown";
}

bool has_validator(std::string_view slot) {
    return probe_of(slot) != nullptr || special_validator_of(slot) != nullptr;
}

bool key_has_control_characters(std::string_view key) {
    return std::any_of(key.begin(), key.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

awaitable<TestResult> test_key(std::string slot, std::string key, KeyTestOptions options) {
    if (!has_validator(slot)) throw KeyTestArgumentError(fmt::format("No validator for provider '{}'", slot));
    std::string trimmed(text::trim(key));
    TestResult result;
    if (trimmed.empty()) {
        result.error = "Empty key";
        result.verdict = KeyVerdict::rejected;
        co_return result;
    }
    if (key_has_control_characters(trimmed)) {
        result.error = "Key contains control characters";
        result.verdict = KeyVerdict::rejected;
        co_return result;
    }

    auto started = Clock::now();
    Outcome outcome{KeyVerdict::unknown, std::nullopt};
    try {
        outcome = co_await std::move(*check_for(slot, trimmed, options));
    } catch (const HttpTimeout&) {
        outcome = {KeyVerdict::unknown, timeout_text(options.timeout)};
    } catch (const Error& e) {
        outcome = {KeyVerdict::unknown, fmt::format("Unexpected error: {}: {}", e.name(), e.what())};
    } catch (const boost::system::system_error& e) {
        // The surrounding task was cancelled: that is not the key's fault, and not ours to swallow.
        if (e.code() == asio::error::operation_aborted) throw;
        outcome = {KeyVerdict::unknown, fmt::format("Unexpected error: system_error: {}", e.what())};
    } catch (const std::exception& e) {
        outcome = {KeyVerdict::unknown, fmt::format("Unexpected error: Error: {}", e.what())};
    }
    result.latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    result.verdict = outcome.verdict;
    result.valid = outcome.verdict == KeyVerdict::valid;
    if (outcome.error) result.error = scrub(std::move(*outcome.error), trimmed);
    co_return result;
}

}  // namespace qv
