// Request side of the vendor calls: the temperature and reasoning-model rules, Anthropic's cached
// system block, the four request bodies in their field order, and the endpoint addresses.
#include "backend/panel/vendor_api.hpp"

#include "backend/settings/service_urls.hpp"
#include "backend/util/env.hpp"
#include "backend/util/text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace qv {
namespace {

// The temperature as sent, or nothing when the caller gave none or a value that is not a number.
std::optional<double> sent_temperature(const ChatRequest& request) {
    // A missing temperature, or a NaN or infinite one, yields nothing, so the body then gets no
    // temperature field at all.
    if (!request.temperature || !std::isfinite(*request.temperature)) return std::nullopt;
    // Finite values are pulled into the vendor's range: 2.5 for Mistral becomes 1.5, and -0.3 for
    // any vendor becomes 0.0.
    return clamp_temperature(request.provider, *request.temperature);
}

// Content is stored as given, so it may be a plain string or a structured array of parts.
json message(std::string_view role, json content) {
    json m = json::object();
    m["role"] = role;
    m["content"] = std::move(content);
    return m;
}

// The single user turn of Anthropic, OpenAI and Mistral.
json user_message(const ChatRequest& request) {
    // A non-null user_content wins over the plain user string.
    return message("user", request.user_content.is_null() ? json(request.user) : request.user_content);
}

// The turns after the system prompt, as Anthropic, OpenAI and Mistral take them.
json chat_turns(const ChatRequest& request) {
    // A supplied conversation replaces the single user turn entirely and is returned as a copy, so
    // user and user_content are then ignored.
    if (!request.conversation.is_null()) return request.conversation;
    return json::array({user_message(request)});
}

// OpenAI and Mistral share one body; only the cap and temperature rule differ.
json chat_completions_body(const ChatRequest& request, bool reasoning) {
    json body = json::object();
    body["model"] = request.model;
    // The system turn always comes first, even when the system prompt is an empty string.
    json messages = json::array({message("system", request.system)});
    for (const auto& turn : chat_turns(request)) messages.push_back(turn);
    body["messages"] = std::move(messages);
    // Reasoning models take the cap as max_completion_tokens and get no temperature; other models
    // get max_tokens plus the clamped temperature when one is usable.
    body[reasoning ? "max_completion_tokens" : "max_tokens"] = request.max_tokens;
    if (!reasoning) {
        if (auto t = sent_temperature(request)) body["temperature"] = *t;
    }
    if (request.json_answer) body["response_format"] = json{{"type", "json_object"}};
    if (!request.tools.is_null()) {
        body["tools"] = request.tools;
        // Tool choice is always left to the model here; forbid_tool_calls is read only by the
        // Anthropic body.
        body["tool_choice"] = "auto";
    }
    return body;
}

// A model id as one URL path segment: a leading "models/" dropped, everything but the unreserved
// characters percent-encoded, so no id can reach another path or add a query.
std::string model_path_segment(std::string_view model) {
    // Example: "models/abc x/y" loses its prefix, then the space becomes %20 and the slash %2F,
    // giving "abc%20x%2Fy".
    if (model.starts_with("models/")) model.remove_prefix(7);
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : model) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble, then low nibble, in upper-case hex, one byte at a time, so a multi-byte
            // UTF-8 character becomes several escapes.
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string_view to_string(VendorFailure failure) {
    switch (failure) {
        case VendorFailure::missing_key: return "missing_key";
        case VendorFailure::rejected_key: return "rejected_key";
        case VendorFailure::permanent: return "permanent";
        case VendorFailure::no_credit: return "no_credit";
        case VendorFailure::transient: return "transient";
    }
    // Reached only for a value outside the five named cases, which is then reported as transient.
    return "transient";
}

std::string provider_id(Provider provider) {
    const auto index = static_cast<std::size_t>(provider);
    // The enum value indexes ClosedSet<Provider>::names; a value past its end comes back as its
    // decimal number instead of throwing.
    if (index < ClosedSet<Provider>::names.size()) return std::string(ClosedSet<Provider>::names[index]);
    return std::to_string(static_cast<int>(provider));
}

Provider parse_provider(std::string_view id) {
    // An unrecognised id throws UnknownProviderError naming that id; there is no fallback
    // provider.
    if (auto p = parse_closed<Provider>(id)) return *p;
    throw UnknownProviderError("Unknown provider: " + std::string(id));
}

std::string ChatAnswer::text() const {
    std::string out;
    // Parts are joined with no separator; an answer without text parts gives an empty string.
    for (const auto& part : text_parts) out += part;
    return out;
}

bool anthropic_rejects_temperature(std::string_view model) {
    // Case-insensitive prefix test, so any id starting with this text, suffixed or not, counts,
    // and such models get no temperature field.
    return text::lower(model).starts_with("claude-opus-4-7");
}

bool openai_is_reasoning_model(std::string_view model) {
    const std::string id = text::lower(model);
    // Prefix match on the lower-cased id: "O3-mini" counts, "gpt-4o" does not.
    for (std::string_view prefix : {"gpt-5", "o1", "o3", "o4"}) {
        if (id.starts_with(prefix)) return true;
    }
    return false;
}

std::pair<double, double> temperature_range(Provider provider) {
    switch (provider) {
        case Provider::anthropic: return {0.0, 1.0};
        case Provider::mistral: return {0.0, 1.5};
        case Provider::openai:
        case Provider::google: return {0.0, 2.0};
    }
    // Fallback for a value outside the four providers: the narrowest of the ranges.
    return {0.0, 1.0};
}

double clamp_temperature(Provider provider, double temperature) {
    const auto [low, high] = temperature_range(provider);
    return std::clamp(temperature, low, high);
}

json anthropic_system_block(std::string_view system, SystemPromptForm form) {
    // Plain form, an empty prompt or a non-empty QRVN_DISABLE_ANTHROPIC_CACHE variable each send
    // the prompt as a bare string, so an empty prompt is never wrapped in a cache block.
    if (form == SystemPromptForm::plain || system.empty() || env_nonempty("QRVN_DISABLE_ANTHROPIC_CACHE")) {
        return json(std::string(system));
    }
    // Otherwise the prompt becomes a one-element array holding a text block marked with ephemeral
    // cache_control.
    json block = json::object();
    block["type"] = "text";
    block["text"] = system;
    block["cache_control"] = json{{"type", "ephemeral"}};
    return json::array({block});
}

json anthropic_request_body(const ChatRequest& request) {
    json body = json::object();
    body["model"] = request.model;
    body["max_tokens"] = request.max_tokens;
    body["system"] = anthropic_system_block(request.system, request.anthropic_system);
    body["messages"] = chat_turns(request);
    if (!request.tools.is_null()) {
        body["tools"] = request.tools;
        // tool_choice none is written only when tools are present too; forbidding tool calls
        // without tools adds nothing.
        if (request.forbid_tool_calls) body["tool_choice"] = json{{"type", "none"}};
    }
    // The temperature is skipped both for models that reject it and when sent_temperature yields
    // nothing.
    if (!anthropic_rejects_temperature(request.model)) {
        if (auto t = sent_temperature(request)) body["temperature"] = *t;
    }
    return body;
}

json openai_request_body(const ChatRequest& request) {
    // Whether the model counts as a reasoning model picks the cap field name and decides whether a
    // temperature is sent.
    return chat_completions_body(request, openai_is_reasoning_model(request.model));
}

// Mistral is never treated as a reasoning model, so it always gets max_tokens and, when usable,
// the temperature.
json mistral_request_body(const ChatRequest& request) { return chat_completions_body(request, false); }

json google_request_body(const ChatRequest& request) {
    json body = json::object();
    if (!request.conversation.is_null()) {
        // A conversation is passed through unchanged as contents, so it must already use this
        // API's turn shape with parts rather than content.
        body["contents"] = request.conversation;
    } else {
        // A set user_content is used as the parts array itself; otherwise the plain user string
        // becomes a single text part.
        json parts = request.user_content.is_null() ? json::array({json{{"text", request.user}}}) : request.user_content;
        json turn = json::object();
        turn["role"] = "user";
        turn["parts"] = std::move(parts);
        body["contents"] = json::array({std::move(turn)});
    }
    // An empty text part is refused by the API, so an empty system prompt is left out instead.
    if (!request.system.empty()) {
        body["systemInstruction"] = json{{"parts", json::array({json{{"text", request.system}}})}};
    }
    json config = json::object();
    if (auto t = sent_temperature(request)) config["temperature"] = *t;
    // generationConfig is always written because maxOutputTokens always is; temperature and
    // responseMimeType join it only when given.
    config["maxOutputTokens"] = request.max_tokens;
    if (request.json_answer) config["responseMimeType"] = "application/json";
    body["generationConfig"] = std::move(config);
    if (!request.tools.is_null()) {
        // All tools go into one object under functionDeclarations, inside a one-element array.
        body["tools"] = json::array({json{{"functionDeclarations", request.tools}}});
    }
    return body;
}

json vendor_request_body(const ChatRequest& request) {
    switch (request.provider) {
        case Provider::anthropic: return anthropic_request_body(request);
        case Provider::openai: return openai_request_body(request);
        case Provider::google: return google_request_body(request);
        case Provider::mistral: return mistral_request_body(request);
    }
    // Reached only for an enum value outside the four providers.
    throw UnknownProviderError("Unknown provider: " + provider_id(request.provider));
}

std::string vendor_endpoint(const ChatRequest& request) {
    switch (request.provider) {
        case Provider::anthropic: return service_base_url(Service::anthropic) + "/v1/messages";
        case Provider::openai: return service_base_url(Service::openai) + "/v1/chat/completions";
        case Provider::mistral: return service_base_url(Service::mistral) + "/v1/chat/completions";
        case Provider::google:
            // Only the Google address depends on the request: the model id becomes a
            // percent-encoded path segment before the method suffix.
            return service_base_url(Service::google) + "/v1beta/models/" + model_path_segment(request.model) +
                   ":generateContent";
    }
    throw UnknownProviderError("Unknown provider: " + provider_id(request.provider));
}

}  // namespace qv
