// Answer side of the vendor calls: sending one request over the loop's HTTP client, reading the
// vendor's answer, and turning error answers and transport failures into classified VendorErrors
// whose texts carry neither the key nor a query string.
#include "backend/panel/vendor_api.hpp"

#include "backend/net/http_client.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/util/text.hpp"
#include "backend/util/log.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace qv {
namespace {

const LogChannel& log_channel() {
    static const LogChannel channel("panel.vendor");
    return channel;
}

// Longest vendor explanation kept in an error text, in code points.
constexpr std::size_t MAX_ERROR_CHARS = 1000;

constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";

using text::contains_any;

// The vendor's key, fetched for this call without blocking the loop on the keychain. A blank value
// counts as none; so does one holding control characters, which would otherwise let a stored value
// add header lines.
awaitable<std::optional<std::string>> usable_key(Provider provider) {
    auto key = co_await get_key_async(provider_id(provider));
    if (!key) co_return std::nullopt;
    std::string trimmed(text::trim(*key));
    if (trimmed.empty()) co_return std::nullopt;
    if (std::any_of(trimmed.begin(), trimmed.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
        log_channel().warning("Ignoring the stored {} key: it holds control characters", provider_id(provider));
        co_return std::nullopt;
    }
    co_return trimmed;
}

// `text` with every occurrence of the key replaced, for vendors that echo what they were sent.
std::string without_key(std::string text, const std::string& key) {
    if (key.empty()) return text;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), "[redacted]");
    }
    return text;
}

std::string text_of(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return dump_compact(value);
}

// The vendor's own explanation of an error answer: Anthropic {"error": {"type", "message"}}, OpenAI
// {"error": {"message", "type", "code"}}, Google {"error": {"code", "message", "status"}}, Mistral
// {"message", "type"} or {"detail": ...}. Returns (kind, message); both empty when the body says
// nothing readable.
std::pair<std::string, std::string> error_detail(std::string_view body) {
    json parsed;
    try {
        parsed = parse_json(body);
    } catch (const json::exception&) {
        return {};
    }
    if (!parsed.is_object()) return {};
    if (parsed.contains("error")) {
        const json& error = parsed["error"];
        if (error.is_object()) {
            std::string kind;
            for (const char* key : {"type", "status", "code"}) {
                if (error.contains(key) && error[key].is_string()) {
                    kind = error[key].get<std::string>();
                    break;
                }
            }
            return {kind, error.contains("message") ? text_of(error["message"]) : dump_compact(error)};
        }
        if (error.is_string()) return {"", error.get<std::string>()};
    }
    if (parsed.contains("message")) {
        std::string kind = parsed.contains("type") && parsed["type"].is_string() ? parsed["type"].get<std::string>() : "";
        return {kind == "error" ? "" : kind, text_of(parsed["message"])};
    }
    if (parsed.contains("detail")) return {"", text_of(parsed["detail"])};
    return {};
}

// "{status} {kind}: {message}", "{status}: {message}", "{status}: {start of the body}" or "{status}".
std::string error_text(int status, std::string_view body) {
    auto [kind, message] = error_detail(body);
    if (message.empty()) message = std::string(text::trim(body));
    message = std::string(text::utf8_prefix(message, MAX_ERROR_CHARS));
    std::string out = std::to_string(status);
    if (!kind.empty()) out += " " + kind;
    if (!message.empty()) out += ": " + message;
    return out;
}

VendorFailure classify_error_answer(Provider provider, int status, std::string_view text, std::string_view body) {
    const std::string lowered = text::lower(text);
    switch (provider) {
        case Provider::anthropic:
            if (status == 401 || status == 403) return VendorFailure::rejected_key;
            // The API reports an empty account as a 400; a 429 with the same words counts alike.
            if ((status == 400 || status == 429) && lowered.find("credit balance") != std::string::npos) {
                return VendorFailure::no_credit;
            }
            if (status == 400 || status == 404 || status == 422) return VendorFailure::permanent;
            return VendorFailure::transient;
        case Provider::openai:
        case Provider::mistral: {
            if (status == 401 || status == 403) return VendorFailure::rejected_key;
            if (status == 400 || status == 404 || status == 422) return VendorFailure::permanent;
            const std::string all = lowered + " " + text::lower(body);
            if (contains_any(all, {"insufficient_quota", "exceeded your current quota"})) return VendorFailure::no_credit;
            return VendorFailure::transient;
        }
        case Provider::google:
            if (contains_any(lowered, {"api key", "unauthorized", "permission"})) return VendorFailure::rejected_key;
            if (contains_any(lowered, {"invalid argument", "not found", "unsupported", "400", "404"})) {
                return VendorFailure::permanent;
            }
            return VendorFailure::transient;
    }
    return VendorFailure::transient;
}

std::int64_t integer_at(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_number_integer()) return 0;
    return object[key].get<std::int64_t>();
}

std::string string_at(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

ChatAnswer read_anthropic(json body) {
    ChatAnswer answer;
    if (body.contains("content") && body["content"].is_array()) {
        for (const auto& block : body["content"]) {
            if (string_at(block, "type") == "text" && block.contains("text") && block["text"].is_string()) {
                answer.text_parts.push_back(block["text"].get<std::string>());
            }
        }
    }
    answer.stop_reason = string_at(body, "stop_reason");
    answer.truncated = answer.stop_reason == "max_tokens";
    if (body.contains("usage")) {
        answer.usage = {integer_at(body["usage"], "input_tokens"), integer_at(body["usage"], "output_tokens")};
    }
    answer.body = std::move(body);
    return answer;
}

ChatAnswer read_chat_completion(json body) {
    ChatAnswer answer;
    if (body.contains("usage")) {
        answer.usage = {integer_at(body["usage"], "prompt_tokens"), integer_at(body["usage"], "completion_tokens")};
    }
    const bool has_choices = body.contains("choices") && body["choices"].is_array() && !body["choices"].empty();
    if (!has_choices) {
        answer.has_choices = false;
        answer.body = std::move(body);
        return answer;
    }
    const json& choice = body["choices"][0];
    answer.stop_reason = string_at(choice, "finish_reason");
    answer.truncated = answer.stop_reason == "length";
    const json* content = nullptr;
    if (choice.is_object() && choice.contains("message") && choice["message"].is_object() &&
        choice["message"].contains("content")) {
        content = &choice["message"]["content"];
    }
    if (!content || content->is_null()) {
        answer.content_null = true;
    } else if (content->is_string()) {
        answer.text_parts.push_back(content->get<std::string>());
    } else if (content->is_array()) {
        // Mistral may answer with a list of chunks (text, thinking, ...): the text chunks count.
        for (const auto& part : *content) {
            if (string_at(part, "type") == "text" && part.contains("text") && part["text"].is_string()) {
                answer.text_parts.push_back(part["text"].get<std::string>());
            }
        }
    }
    answer.body = std::move(body);
    return answer;
}

ChatAnswer read_gemini(json body) {
    ChatAnswer answer;
    if (body.contains("usageMetadata")) {
        answer.usage = {integer_at(body["usageMetadata"], "promptTokenCount"),
                        integer_at(body["usageMetadata"], "candidatesTokenCount")};
    }
    const bool has_candidates =
        body.contains("candidates") && body["candidates"].is_array() && !body["candidates"].empty();
    if (!has_candidates) {
        answer.has_choices = false;
        answer.content_null = true;
        answer.body = std::move(body);
        return answer;
    }
    const json& candidate = body["candidates"][0];
    answer.stop_reason = string_at(candidate, "finishReason");
    answer.truncated = answer.stop_reason == "MAX_TOKENS";
    if (candidate.is_object() && candidate.contains("content") && candidate["content"].is_object() &&
        candidate["content"].contains("parts") && candidate["content"]["parts"].is_array()) {
        for (const auto& part : candidate["content"]["parts"]) {
            // Thought summaries are not part of the answer text.
            const bool thought = part.is_object() && part.contains("thought") && part["thought"] == true;
            if (!thought && part.is_object() && part.contains("text") && part["text"].is_string()) {
                answer.text_parts.push_back(part["text"].get<std::string>());
            }
        }
    }
    answer.content_null = answer.text_parts.empty();
    answer.body = std::move(body);
    return answer;
}

ChatAnswer read_answer(Provider provider, json body) {
    switch (provider) {
        case Provider::anthropic: return read_anthropic(std::move(body));
        case Provider::google: return read_gemini(std::move(body));
        case Provider::openai:
        case Provider::mistral: return read_chat_completion(std::move(body));
    }
    return read_chat_completion(std::move(body));
}

std::vector<std::pair<std::string, std::string>> auth_headers(Provider provider, const std::string& key) {
    switch (provider) {
        case Provider::anthropic:
            return {{"x-api-key", key}, {"anthropic-version", std::string(ANTHROPIC_VERSION)},
                    {"content-type", "application/json"}};
        case Provider::google: return {{"x-goog-api-key", key}, {"Content-Type", "application/json"}};
        case Provider::openai:
        case Provider::mistral: return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    }
    return {};
}

// What the outbound check sees: the system prompt and the turns, as about to be sent. Taken out of
// the request, whose body is built already: a long conversation is not copied for every call.
json take_gate_payload(ChatRequest& request) {
    json payload = json::object();
    payload["system"] = std::move(request.system);
    if (!request.conversation.is_null()) {
        payload["messages"] = std::move(request.conversation);
    } else {
        json turn = json::object();
        turn["role"] = "user";
        turn["content"] = request.user_content.is_null() ? json(std::move(request.user)) : std::move(request.user_content);
        payload["messages"] = json::array({std::move(turn)});
    }
    return payload;
}

awaitable<std::string> run_text_call(TextCallSpec spec, std::function<void(const VendorError&)> translate,
                                     std::string system, std::string user) {
    ChatRequest request;
    request.provider = spec.provider;
    request.model = spec.model;
    request.system = std::move(system);
    request.user = std::move(user);
    request.max_tokens = spec.max_tokens;
    request.temperature = spec.temperature;
    request.anthropic_system = spec.anthropic_system;
    request.timeout = spec.timeout;
    try {
        ChatAnswer answer = co_await call_vendor(std::move(request));
        co_return answer.text();
    } catch (const VendorError& e) {
        if (translate) translate(e);
        throw;
    }
}

}  // namespace

awaitable<ChatAnswer> call_vendor(ChatRequest request) {
    const Provider provider = request.provider;
    const std::string id = provider_id(provider);
    std::string url = vendor_endpoint(request);
    json body = vendor_request_body(request);

    const auto key = co_await usable_key(provider);
    if (!key) throw VendorError(provider, 0, VendorFailure::missing_key, "No " + id + " API key available");
    if (request.before_send) request.before_send(take_gate_payload(request));

    HttpCall call;
    call.method = "POST";
    call.url = std::move(url);
    call.headers = auth_headers(provider, *key);
    call.json_body = std::move(body);  // written out and the answer parsed off the loop
    call.parse_json_answer = true;
    call.total_timeout = request.timeout;
    call.connect_timeout = std::min<std::chrono::milliseconds>(call.connect_timeout, request.timeout);
    call.max_redirects = 0;  // the key travels in a header: never to another host

    const auto started = std::chrono::steady_clock::now();
    HttpReply reply;
    try {
        reply = co_await http_fetch(std::move(call));
    } catch (const HttpError& e) {
        throw VendorError(provider, 0, VendorFailure::transient, without_key(e.what(), *key));
    }
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started).count();
    log_channel().debug("{} call model={} status={} in {} ms", id, request.model, reply.status, elapsed_ms);

    if (reply.status < 200 || reply.status >= 300) {
        const std::string text = without_key(error_text(reply.status, reply.body), *key);
        const VendorFailure failure = classify_error_answer(provider, reply.status, text, reply.body);
        throw VendorError(provider, reply.status, failure, text);
    }
    json parsed = reply.json_body ? std::move(*reply.json_body) : json();
    if (!parsed.is_object()) {
        throw VendorError(provider, reply.status, VendorFailure::transient,
                          fmt::format("{}: the {} answer is not a JSON object", reply.status, id));
    }
    co_return read_answer(provider, std::move(parsed));
}

TextCall make_text_call(TextCallSpec spec, std::function<void(const VendorError&)> translate) {
    // The returned callable starts a coroutine that owns copies of everything it uses, so the
    // callable itself may go away while a call is still running.
    return [spec = std::move(spec), translate = std::move(translate)](std::string system, std::string user) {
        return run_text_call(spec, translate, std::move(system), std::move(user));
    };
}

}  // namespace qv
