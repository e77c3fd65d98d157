// The wire layer to the four model vendors: Anthropic Messages, OpenAI Chat Completions, Google
// Gemini generateContent and Mistral's OpenAI-compatible chat completions. One entry, call_vendor,
// builds the vendor's request, looks the key up afresh, sends it once (no retries here: retry
// ladders belong to the callers), reads the answer and classifies failures.
//
// Later callers (tool loops, moderator, NLI judge, summaries, pseudonymiser, OCR) extend a call
// through ChatRequest: a whole conversation instead of one user turn, vendor-shaped tool lists, a
// list of content parts for images, or a hook that sees the payload just before it is sent.
#pragma once

#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// How a failed vendor call is to be treated. The rules per vendor:
//   Anthropic   401, 403 rejected key; 400, 404, 422 permanent; a message holding "credit balance"
//               (any case) with 400 or 429 no credit; anything else transient.
//   OpenAI,     401, 403 rejected key; 400, 404, 422 permanent; any other error whose text holds
//   Mistral     "insufficient_quota" or "exceeded your current quota" no credit; else transient.
//   Google      by the lower-cased error text of an error answer: "api key", "unauthorized" or
//               "permission" rejected key; "invalid argument", "not found", "unsupported", "400" or
//               "404" permanent; anything else transient.
// No HTTP answer at all (connection failure, time-out) is always transient.
enum class VendorFailure {
    missing_key,   // no key stored for the vendor; nothing was sent
    rejected_key,  // the key was refused or lacks permission
    permanent,     // the request itself was refused (bad parameter, unknown model, ...)
    no_credit,     // the vendor account has no credit or quota left
    transient,     // anything else: worth another try
};

// "missing_key", "rejected_key", "permanent", "no_credit", "transient".
std::string_view to_string(VendorFailure failure);

// A vendor call failed. what() is the error text: for an error answer "{status} {type}: {message}"
// as the vendor wrote them (or "{status}: {start of the body}"), for a transport failure the
// network layer's text. It never holds the key or a URL's query string.
class VendorError : public Error {
public:
    VendorError(Provider provider, int status, VendorFailure failure, const std::string& message)
        : Error(message), provider_(provider), status_(status), failure_(failure) {}

    std::string_view name() const noexcept override { return "VendorError"; }
    Provider provider() const noexcept { return provider_; }
    // The HTTP status of the error answer; 0 when none arrived.
    int status() const noexcept { return status_; }
    VendorFailure failure() const noexcept { return failure_; }

private:
    Provider provider_;
    int status_;
    VendorFailure failure_;
};

// A provider id that names none of the four vendors. Message "Unknown provider: {provider}".
// Deliberately not a ModelError: callers never retry it.
QV_DEFINE_ERROR(UnknownProviderError, Error);

// The provider's id ("anthropic", ...); for a value outside the enum its number, never a crash.
std::string provider_id(Provider provider);

// The provider whose id is exactly `id`. Throws UnknownProviderError otherwise.
Provider parse_provider(std::string_view id);

// How Anthropic receives the system prompt.
enum class SystemPromptForm {
    plain,   // the text itself
    cached,  // one text block marked for prompt caching (panel calls, tool loops, moderator)
};

// One request to a chat model.
struct ChatRequest {
    Provider provider = Provider::anthropic;
    std::string model;
    std::string system;
    // The one user turn's text. Ignored when `conversation` is given.
    std::string user;
    // When not null: the user turn's content as a list of vendor-shaped parts (image blocks, text
    // blocks) instead of `user`. Google takes it as the turn's `parts`.
    json user_content;
    // When not null: every turn after the system prompt, vendor-shaped (Anthropic and OpenAI
    // `messages` without a system message, Gemini `contents`), instead of the single user turn.
    json conversation;
    int max_tokens = 0;
    // The caller's temperature, clamped to the vendor's accepted range when sent. Left out entirely
    // when empty, and where a vendor rule says so (Anthropic's rejecting models, OpenAI reasoning
    // models).
    std::optional<double> temperature;
    // Ask for a JSON answer: `response_format` json_object (OpenAI, Mistral) or `responseMimeType`
    // application/json (Google). Anthropic has no such field.
    bool json_answer = false;
    SystemPromptForm anthropic_system = SystemPromptForm::plain;
    // Vendor-shaped tool definitions: Anthropic `tools`, OpenAI/Mistral `tools` (then also
    // `tool_choice` "auto"), Gemini function declarations (wrapped in one tool). Null for none.
    json tools;
    // Anthropic only: the tools are defined but none may be called (`tool_choice` none). Its API
    // refuses a conversation that holds tool calls and results unless the request defines tools,
    // so a final answer after tool use cannot simply leave them out.
    bool forbid_tool_calls = false;
    // The client's time-out for the whole exchange.
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    // Called with {"system": ..., "messages": [...]} right before sending, after the key lookup; it
    // throws to refuse the call (the exception reaches the caller unchanged and nothing is sent).
    std::function<void(const json& payload)> before_send;
};

struct VendorUsage {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
};

// What a vendor answered.
struct ChatAnswer {
    // The answer's texts in order: Anthropic text blocks, the OpenAI/Mistral message content (one
    // part, or its text parts when the content is a list), Gemini text parts (thought parts left out).
    std::vector<std::string> text_parts;
    // OpenAI/Mistral: the message content was null. Gemini: the candidate had no text part.
    bool content_null = false;
    // Anthropic `stop_reason`, OpenAI/Mistral `finish_reason`, Gemini `finishReason`; "" when absent.
    std::string stop_reason;
    // The answer was cut at the output cap ("max_tokens", "length", "MAX_TOKENS").
    bool truncated = false;
    // False when OpenAI/Mistral `choices` or Gemini `candidates` is missing or empty.
    bool has_choices = true;
    VendorUsage usage;
    // The whole answer as parsed, for callers that read tool calls or other fields.
    json body;

    // The text parts joined without separator.
    std::string text() const;
};

// True when the model takes no `temperature` at all (lower-cased id starts with "claude-opus-4-7").
bool anthropic_rejects_temperature(std::string_view model);

// True for OpenAI reasoning models (lower-cased id starts with "gpt-5", "o1", "o3" or "o4"): they get
// `max_completion_tokens` and no `temperature`.
bool openai_is_reasoning_model(std::string_view model);

// The range of temperatures the vendor's API accepts: Anthropic 0 to 1, OpenAI and Google 0 to 2,
// Mistral 0 to 1.5.
std::pair<double, double> temperature_range(Provider provider);

// `temperature` moved into the vendor's accepted range.
double clamp_temperature(Provider provider, double temperature);

// Anthropic's `system` value: with `form` cached, a non-empty prompt and QRVN_DISABLE_ANTHROPIC_CACHE
// unset or empty, a list of one text block with `cache_control` {"type": "ephemeral"}; otherwise
// the plain text.
json anthropic_system_block(std::string_view system, SystemPromptForm form);

// The request bodies exactly as sent, fields in this order:
//   Anthropic: model, max_tokens, system, messages, tools?, temperature?
//   OpenAI:    model, messages, max_tokens | max_completion_tokens, temperature?, response_format?,
//              tools?, tool_choice?
//   Mistral:   as OpenAI, always max_tokens and temperature (when given)
//   Google:    contents, systemInstruction?, generationConfig {temperature?, maxOutputTokens,
//              responseMimeType?}, tools?   (the model goes into the URL path)
json anthropic_request_body(const ChatRequest& request);
json openai_request_body(const ChatRequest& request);
json mistral_request_body(const ChatRequest& request);
json google_request_body(const ChatRequest& request);

// The request body for the request's provider. Throws UnknownProviderError.
json vendor_request_body(const ChatRequest& request);

// The full endpoint address for the request's provider, from the service base URLs:
// /v1/messages, /v1/chat/completions (OpenAI and Mistral), /v1beta/models/{model}:generateContent.
// Throws UnknownProviderError.
std::string vendor_endpoint(const ChatRequest& request);

// Sends one request and returns the vendor's answer. The key is looked up immediately before and
// sent only in a header (Google's as `x-goog-api-key`, never in the URL).
// Throws UnknownProviderError for a provider outside the four; VendorError for a missing key, an
// error answer, an unreadable success answer or a transport failure; whatever `before_send` throws.
// Cancelling the awaiting coroutine ends the exchange with
// boost::system::system_error(operation_aborted).
awaitable<ChatAnswer> call_vendor(ChatRequest request);

// A plain "system and user text in, answer text out" call bound to one provider and model, as the
// NLI judge, summaries and digests take it.
struct TextCallSpec {
    Provider provider = Provider::anthropic;
    std::string model;
    int max_tokens = 0;
    std::optional<double> temperature;
    SystemPromptForm anthropic_system = SystemPromptForm::plain;
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
};

using TextCall = std::function<awaitable<std::string>(std::string system, std::string user)>;

// A callable sending each (system, user) pair through call_vendor with the spec's settings and
// returning ChatAnswer::text(). A VendorError goes to `translate` when given, which may throw the
// caller's own error kind (the NLI judge's NliVendorError, for example); if it returns, or when
// there is none, the VendorError itself is thrown.
TextCall make_text_call(TextCallSpec spec, std::function<void(const VendorError&)> translate = {});

}  // namespace qv
