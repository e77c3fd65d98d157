// The three vendor tool loops over call_vendor and the one frame they share: iteration and tool-call
// budgets, the guard's scan before every call, the forced final answer with its back-off, and the
// mapping of vendor failures to the loop's error kinds. Each vendor's protocol (how tool calls are
// read from an answer and how the model's turn and the results go back) is one Protocol below.
#include "backend/panel/tool_loop.hpp"

#include "backend/net/cancellation.hpp"
#include "backend/panel/errors.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/panel/vendor_api.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/core.h>

#include <optional>
#include <utility>
#include <vector>

namespace qv {

const std::string_view FORCED_FINAL_INSTRUCTION =
    "Your tool-use budget for this turn has been exhausted. Do NOT request any further tool calls. Produce your "
    "final JSON answer now, using only the information you have already gathered from prior tool results. Focus on "
    "synthesising a complete, well-structured response — do not stall asking for more data.";

namespace {

const LogChannel& log_channel() {
    static const LogChannel channel("panel.tool_loop");
    return channel;
}

// One tool call the model asked for.
struct RequestedCall {
    std::string id;
    std::string name;
    json arguments;  // an object, or the arguments' JSON text as a string
    json raw;        // the vendor's own item, for protocols that echo parts of it back
};

// What one answer inside the loop means.
struct Step {
    std::optional<std::string> final_text;  // set: the loop ends with it
    json model_turn;                        // the model's turn to append before the results
    std::vector<RequestedCall> calls;
};

json message(std::string_view role, json content) {
    json m = json::object();
    m["role"] = role;
    m["content"] = std::move(content);
    return m;
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// One vendor's side of the loop. Messages name the vendor by `label`.
class Protocol {
public:
    Protocol(Provider provider, std::string label) : provider_(provider), label_(std::move(label)) {}
    virtual ~Protocol() = default;

    Provider provider() const { return provider_; }
    const std::string& label() const { return label_; }
    std::string vendor() const { return provider_id(provider_); }

    // The conversation before the first call.
    virtual json start(const std::string& user) const = 0;
    // The executor's tools in this vendor's shape.
    virtual json tools(const ToolExecutor& executor) const = 0;
    // Reads an answer of an iteration. Throws ToolLoopError / ToolLoopConfigError for unusable ones.
    virtual Step read(const ChatAnswer& answer, const ToolLoopCall& call) const = 0;
    // Appends the model's turn and the results (one per call, in order) to the conversation.
    virtual void append(json& conversation, const Step& step, const std::vector<std::string>& results) const = 0;
    // Appends the forced-final instruction.
    virtual void append_instruction(json& conversation) const {
        conversation.push_back(message("user", std::string(FORCED_FINAL_INSTRUCTION)));
    }
    // The tools the forced-final call carries, with every call forbidden; null (the default) sends
    // none.
    virtual json forced_final_tools(const json& /*tools*/) const { return json(); }
    // The text of a forced-final answer ("" when there is none). Throws like read().
    virtual std::string read_forced(const ChatAnswer& answer, const ToolLoopCall& call) const = 0;

    // The refusal messages of an iteration and of the forced final call.
    virtual std::string rejected(const VendorError& e) const {
        return fmt::format("{} rejected the request: {}", label_, e.what());
    }
    virtual std::string rejected_forced(const VendorError& e) const {
        return fmt::format("{} rejected the forced-final call: {}", label_, e.what());
    }
    virtual std::string no_forced_answer(const ToolLoopCall& call) const {
        return fmt::format("{} could not produce a final answer for {} after {} tool iterations + forced-final call.",
                           label_, call.seat.name, ToolLoop::MAX_ITERATIONS);
    }

private:
    Provider provider_;
    std::string label_;
};

// ---- Anthropic Messages ---------------------------------------------------------------------------------

class AnthropicProtocol final : public Protocol {
public:
    AnthropicProtocol() : Protocol(Provider::anthropic, "Anthropic") {}

    json start(const std::string& user) const override { return json::array({message("user", user)}); }
    json tools(const ToolExecutor& executor) const override { return executor.anthropic_tools(); }
    // The API refuses tool_use and tool_result blocks in a request that defines no tools.
    json forced_final_tools(const json& tools) const override { return tools; }

    Step read(const ChatAnswer& answer, const ToolLoopCall& call) const override {
        check_truncation(answer, call);
        Step step;
        if (answer.stop_reason != "tool_use") {
            std::string text = trimmed(answer.text());
            if (text.empty()) throw ToolLoopError("Anthropic returned empty content on final turn");
            step.final_text = std::move(text);
            return step;
        }
        const json content = answer.body.contains("content") ? answer.body["content"] : json::array();
        // The model's blocks go back exactly as they came: thinking blocks carry signatures the API
        // checks, and a rebuilt turn would lose them.
        step.model_turn = message("assistant", content);
        for (const auto& block : content) {
            if (!block.is_object() || block.value("type", "") != "tool_use") continue;
            RequestedCall requested;
            requested.id = block.value("id", "");
            requested.name = block.value("name", "");
            requested.arguments = block.contains("input") ? block["input"] : json::object();
            step.calls.push_back(std::move(requested));
        }
        if (step.calls.empty()) throw ToolLoopError("Anthropic asked for tools but named none");
        return step;
    }

    void append(json& conversation, const Step& step, const std::vector<std::string>& results) const override {
        conversation.push_back(step.model_turn);
        json blocks = json::array();
        for (std::size_t i = 0; i < step.calls.size(); ++i) {
            json block = json::object();
            block["type"] = "tool_result";
            block["tool_use_id"] = step.calls[i].id;
            block["content"] = results[i];
            blocks.push_back(std::move(block));
        }
        conversation.push_back(message("user", std::move(blocks)));
    }

    std::string read_forced(const ChatAnswer& answer, const ToolLoopCall& call) const override {
        check_truncation(answer, call);
        return trimmed(answer.text());
    }

    std::string rejected(const VendorError& e) const override {
        return fmt::format("Anthropic rejected the request ({}): {}", e.status(), e.what());
    }
    std::string rejected_forced(const VendorError& e) const override {
        return fmt::format("Anthropic rejected the forced-final call ({}): {}", e.status(), e.what());
    }
    std::string no_forced_answer(const ToolLoopCall& call) const override {
        return fmt::format("Anthropic could not produce a final answer for {} after {} tool iterations + "
                           "forced-final call. The model returned empty text on both.",
                           call.seat.name, ToolLoop::MAX_ITERATIONS);
    }

private:
    static void check_truncation(const ChatAnswer& answer, const ToolLoopCall& call) {
        if (answer.truncated) {
            throw ToolLoopConfigError(fmt::format(
                "Anthropic truncated the tool-loop response at max_tokens={} for {}. Increase the budget.",
                call.max_tokens, call.seat.name));
        }
    }
};

// ---- OpenAI Chat Completions, and Mistral ------------------------------------------------------------

class ChatCompletionsProtocol final : public Protocol {
public:
    using Protocol::Protocol;

    json start(const std::string& user) const override { return json::array({message("user", user)}); }
    json tools(const ToolExecutor& executor) const override { return executor.openai_tools(); }

    Step read(const ChatAnswer& answer, const ToolLoopCall& call) const override {
        const json& message_body = first_message(answer);
        check_truncation(answer, call);
        Step step;
        const json tool_calls = message_body.contains("tool_calls") && message_body["tool_calls"].is_array()
                                    ? message_body["tool_calls"]
                                    : json::array();
        if (tool_calls.empty()) {
            std::string text = answer.text();
            if (trimmed(text).empty()) {
                throw ToolLoopConfigError(fmt::format(
                    "{} returned empty content with finish_reason={} for {}. Probable causes: content policy "
                    "refusal, reasoning-token exhaustion, or a malformed prompt. Retry will not help.",
                    label(), quoted(answer.stop_reason), call.seat.name));
            }
            step.final_text = std::move(text);
            return step;
        }
        json echoed = json::array();
        for (const auto& item : tool_calls) {
            const json function = item.contains("function") && item["function"].is_object() ? item["function"]
                                                                                             : json::object();
            RequestedCall requested;
            requested.id = item.value("id", "");
            requested.name = function.value("name", "");
            // The arguments travel as the model wrote them, both to the tool and back to the vendor.
            requested.arguments = function.contains("arguments") ? function["arguments"] : json("{}");
            json turn_call = json::object();
            turn_call["id"] = requested.id;
            turn_call["type"] = "function";
            turn_call["function"] = json{{"name", requested.name}, {"arguments", requested.arguments}};
            echoed.push_back(std::move(turn_call));
            step.calls.push_back(std::move(requested));
        }
        json turn = json::object();
        turn["role"] = "assistant";
        turn["content"] = answer.text();
        turn["tool_calls"] = std::move(echoed);
        step.model_turn = std::move(turn);
        return step;
    }

    void append(json& conversation, const Step& step, const std::vector<std::string>& results) const override {
        conversation.push_back(step.model_turn);
        for (std::size_t i = 0; i < step.calls.size(); ++i) {
            json reply = json::object();
            reply["role"] = "tool";
            reply["tool_call_id"] = step.calls[i].id;
            reply["content"] = results[i];
            conversation.push_back(std::move(reply));
        }
    }

    std::string read_forced(const ChatAnswer& answer, const ToolLoopCall& call) const override {
        first_message(answer);
        check_truncation(answer, call);
        return trimmed(answer.text());
    }

private:
    const json& first_message(const ChatAnswer& answer) const {
        if (!answer.has_choices) throw ToolLoopError(fmt::format("{} returned no choices", label()));
        static const json none = json::object();
        const json& choice = answer.body["choices"][0];
        if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) return none;
        return choice["message"];
    }

    void check_truncation(const ChatAnswer& answer, const ToolLoopCall& call) const {
        if (answer.truncated) {
            throw ToolLoopConfigError(fmt::format(
                "{} truncated the tool-loop response at max_tokens={} for {}. This usually means the reasoning "
                "budget was consumed before the model could produce any visible output — increase max_tokens or "
                "reduce the prompt size.",
                label(), call.max_tokens, call.seat.name));
        }
    }

    // The finish reason as a quoted literal ('stop'), None when the answer had none.
    static std::string quoted(const std::string& reason) {
        return reason.empty() ? std::string("None") : "'" + reason + "'";
    }
};

// ---- Google Gemini --------------------------------------------------------------------------------------

class GoogleProtocol final : public Protocol {
public:
    GoogleProtocol() : Protocol(Provider::google, "Google") {}

    json start(const std::string& user) const override {
        return json::array({turn("user", json::array({json{{"text", user}}}))});
    }
    json tools(const ToolExecutor& executor) const override { return executor.google_function_declarations(); }

    Step read(const ChatAnswer& answer, const ToolLoopCall& call) const override {
        if (!answer.has_choices) throw ToolLoopError("Google returned no candidates");
        const json parts = candidate_parts(answer);
        Step step;
        for (const auto& part : parts) {
            if (!part.is_object()) continue;
            for (const char* key : {"functionCall", "function_call"}) {
                if (!part.contains(key) || !part[key].is_object()) continue;
                const json& function = part[key];
                RequestedCall requested;
                requested.id = function.value("id", "");
                requested.name = function.value("name", "");
                requested.arguments = function.contains("args") ? function["args"] : json::object();
                step.calls.push_back(std::move(requested));
            }
        }
        if (step.calls.empty()) {
            if (answer.truncated) throw truncated(call);
            std::string text = trimmed(answer.text());
            if (text.empty()) throw ToolLoopError("Google returned neither function calls nor text");
            step.final_text = std::move(text);
            return step;
        }
        // The model's parts go back untouched: Gemini signs its function-call turns with a
        // thoughtSignature and refuses a follow-up whose model turn lost it.
        step.model_turn = turn("model", parts);
        return step;
    }

    void append(json& conversation, const Step& step, const std::vector<std::string>& results) const override {
        conversation.push_back(step.model_turn);
        json parts = json::array();
        for (std::size_t i = 0; i < step.calls.size(); ++i) {
            json response = json::object();
            if (!step.calls[i].id.empty()) response["id"] = step.calls[i].id;
            response["name"] = step.calls[i].name;
            response["response"] = response_object(results[i]);
            parts.push_back(json{{"functionResponse", std::move(response)}});
        }
        conversation.push_back(turn("user", std::move(parts)));
    }

    void append_instruction(json& conversation) const override {
        conversation.push_back(turn("user", json::array({json{{"text", std::string(FORCED_FINAL_INSTRUCTION)}}})));
    }

    std::string read_forced(const ChatAnswer& answer, const ToolLoopCall& call) const override {
        if (answer.truncated) throw truncated(call);
        return trimmed(answer.text());
    }

private:
    static json turn(std::string_view role, json parts) {
        json t = json::object();
        t["role"] = role;
        t["parts"] = std::move(parts);
        return t;
    }

    static json candidate_parts(const ChatAnswer& answer) {
        const json& candidate = answer.body["candidates"][0];
        if (candidate.is_object() && candidate.contains("content") && candidate["content"].is_object() &&
            candidate["content"].contains("parts") && candidate["content"]["parts"].is_array()) {
            return candidate["content"]["parts"];
        }
        return json::array();
    }

    // A function response must be an object: a result that is not a JSON object goes as {"raw": text}.
    static json response_object(const std::string& result) {
        try {
            json parsed = parse_json(result);
            if (parsed.is_object()) return parsed;
        } catch (const json::exception&) {
        }
        return json{{"raw", result}};
    }

    static ToolLoopConfigError truncated(const ToolLoopCall& call) {
        return ToolLoopConfigError(fmt::format(
            "Google truncated the tool-loop response at max_tokens={} for {}. Increase the budget.", call.max_tokens,
            call.seat.name));
    }
};

// ---- the shared frame ------------------------------------------------------------------------------------

awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// Failures that no retry mends and that are not the loop's own: the key.
[[noreturn]] void rethrow_key_failure(const VendorError& e) { std::rethrow_exception(panel_call_error(e)); }

bool is_key_failure(const VendorError& e) {
    return e.failure() == VendorFailure::missing_key || e.failure() == VendorFailure::rejected_key ||
           e.failure() == VendorFailure::no_credit;
}

class Loop {
public:
    Loop(const Protocol& protocol, ToolLoopCall call, std::shared_ptr<ToolExecutor> executor, ToolLoopOptions options)
        : protocol_(protocol), call_(std::move(call)), executor_(std::move(executor)), options_(std::move(options)) {}

    awaitable<std::string> run() {
        json conversation = protocol_.start(call_.user);
        const json tools = protocol_.tools(*executor_);
        int executed = 0;
        for (int iteration = 0; iteration < ToolLoop::MAX_ITERATIONS; ++iteration) {
            co_await throw_if_cancelled();
            ChatAnswer answer;
            try {
                answer = co_await call_vendor(request(conversation, tools, "_tool_loop/"));
            } catch (const VendorError& e) {
                if (is_key_failure(e)) rethrow_key_failure(e);
                if (e.failure() == VendorFailure::permanent) throw ToolLoopConfigError(protocol_.rejected(e));
                throw ToolLoopError(fmt::format("{} tool-loop call failed: {}", protocol_.label(), e.what()));
            }
            Step step = protocol_.read(answer, call_);
            if (step.final_text) co_return std::move(*step.final_text);

            std::vector<std::string> results;
            for (const auto& requested : step.calls) {
                if (executed >= ToolLoop::MAX_TOOL_CALLS) {
                    throw ToolLoopError(
                        fmt::format("Exceeded max tool calls ({}) for {}", ToolLoop::MAX_TOOL_CALLS, call_.seat.name));
                }
                ++executed;
                results.push_back(co_await execute(requested));
                co_await throw_if_cancelled();
            }
            protocol_.append(conversation, step, results);
        }
        log_channel().warning("{} used all {} tool iterations ({} tool calls); asking for the final answer without tools",
                              call_.seat.name, ToolLoop::MAX_ITERATIONS, executed);
        protocol_.append_instruction(conversation);
        co_return co_await forced_final(conversation, protocol_.forced_final_tools(tools));
    }

private:
    ChatRequest request(const json& conversation, const json& tools, std::string_view label_infix) const {
        ChatRequest request;
        request.provider = protocol_.provider();
        request.model = call_.seat.model;
        request.system = call_.system;
        request.conversation = conversation;
        request.max_tokens = call_.max_tokens;
        request.temperature = call_.seat.temperature;
        request.anthropic_system = SystemPromptForm::cached;
        request.tools = tools;
        request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(Timeouts::PANEL_CHAT_SECONDS * 1000));
        if (options_.guard.scan) {
            request.before_send = [scan = options_.guard.scan,
                                   label = protocol_.vendor() + std::string(label_infix) + call_.seat.name](
                                      const json& payload) { scan(payload, label); };
        }
        return request;
    }

    // Runs one call; whatever goes wrong inside the tool becomes an error object for the model.
    awaitable<std::string> execute(const RequestedCall& requested) {
        try {
            co_return co_await executor_->execute(requested.name, requested.arguments, call_.seat.name);
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;  // the turn is being stopped: not the tool's to answer
            log_channel().warning("Tool {} failed for {}: {}", requested.name, call_.seat.name, e.what());
            co_return dump_compact(json{{"error", fmt::format("Tool {} failed: {}", requested.name, e.what())}});
        }
    }

    awaitable<std::string> forced_final(const json& conversation, const json& tools) {
        const int attempts = ToolLoop::FORCED_FINAL_RETRIES + 1;
        std::string last_error;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (attempt > 0) {
                const double seconds =
                    ToolLoop::FORCED_FINAL_BACKOFF_SECONDS[std::min<std::size_t>(
                        attempt - 1, ToolLoop::FORCED_FINAL_BACKOFF_SECONDS.size() - 1)] *
                    std::max(options_.backoff_scale, 0.0);
                asio::steady_timer timer(co_await asio::this_coro::executor, scaled_retry_wait(seconds));
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_await throw_if_cancelled();
            try {
                ChatRequest forced = request(conversation, tools, "_tool_loop_forced_final/");
                forced.forbid_tool_calls = !tools.is_null();
                ChatAnswer answer = co_await call_vendor(std::move(forced));
                std::string text = protocol_.read_forced(answer, call_);
                if (text.empty()) throw ToolLoopConfigError(protocol_.no_forced_answer(call_));
                co_return text;
            } catch (const VendorError& e) {
                if (is_key_failure(e)) rethrow_key_failure(e);
                if (e.failure() == VendorFailure::permanent) throw ToolLoopConfigError(protocol_.rejected_forced(e));
                last_error = e.what();
            } catch (const ToolLoopConfigError&) {
                throw;
            } catch (const ToolLoopError& e) {
                last_error = e.what();
            }
            log_channel().warning("{} forced-final attempt {}/{} for {} failed: {}", protocol_.label(), attempt + 1,
                                  attempts, call_.seat.name, last_error);
        }
        throw ToolLoopError(fmt::format(
            "{} forced-final call failed after exhausting {} tool iterations AND {} forced-final attempts: {}",
            protocol_.label(), ToolLoop::MAX_ITERATIONS, attempts, last_error));
    }

    const Protocol& protocol_;
    ToolLoopCall call_;
    std::shared_ptr<ToolExecutor> executor_;
    ToolLoopOptions options_;
};

awaitable<std::string> run_loop(std::shared_ptr<const Protocol> protocol, ToolLoopCall call,
                                std::shared_ptr<ToolExecutor> executor, ToolLoopOptions options) {
    Loop loop(*protocol, std::move(call), std::move(executor), std::move(options));
    co_return co_await loop.run();
}

class VendorToolLoopRunner final : public ToolLoopRunner {
public:
    VendorToolLoopRunner(std::shared_ptr<ToolExecutor> executor, ToolLoopOptions options)
        : executor_(std::move(executor)), options_(std::move(options)) {}

    void prepare(const std::string& seat_name) override { executor_->prepare(seat_name); }

    awaitable<std::string> run(PanelMemberConfig seat, std::string system, std::string user,
                               int max_tokens) override {
        return run_tool_loop(ToolLoopCall{std::move(seat), std::move(system), std::move(user), max_tokens}, executor_,
                             options_);
    }

private:
    std::shared_ptr<ToolExecutor> executor_;
    ToolLoopOptions options_;
};

}  // namespace

awaitable<std::string> anthropic_tool_loop(ToolLoopCall call, std::shared_ptr<ToolExecutor> executor,
                                           ToolLoopOptions options) {
    return run_loop(std::make_shared<AnthropicProtocol>(), std::move(call), std::move(executor), std::move(options));
}

awaitable<std::string> openai_tool_loop(ToolLoopCall call, std::shared_ptr<ToolExecutor> executor,
                                        ToolLoopOptions options, Provider provider, std::string label) {
    return run_loop(std::make_shared<ChatCompletionsProtocol>(provider, std::move(label)), std::move(call),
                    std::move(executor), std::move(options));
}

awaitable<std::string> mistral_tool_loop(ToolLoopCall call, std::shared_ptr<ToolExecutor> executor,
                                         ToolLoopOptions options) {
    return openai_tool_loop(std::move(call), std::move(executor), std::move(options), Provider::mistral, "Mistral");
}

awaitable<std::string> google_tool_loop(ToolLoopCall call, std::shared_ptr<ToolExecutor> executor,
                                        ToolLoopOptions options) {
    return run_loop(std::make_shared<GoogleProtocol>(), std::move(call), std::move(executor), std::move(options));
}

awaitable<std::string> run_tool_loop(ToolLoopCall call, std::shared_ptr<ToolExecutor> executor,
                                     ToolLoopOptions options) {
    switch (call.seat.provider) {
        case Provider::anthropic:
            co_return co_await anthropic_tool_loop(std::move(call), std::move(executor), std::move(options));
        case Provider::openai:
            co_return co_await openai_tool_loop(std::move(call), std::move(executor), std::move(options));
        case Provider::google:
            co_return co_await google_tool_loop(std::move(call), std::move(executor), std::move(options));
        case Provider::mistral:
            co_return co_await mistral_tool_loop(std::move(call), std::move(executor), std::move(options));
    }
    throw UnknownProviderError("Unknown provider for tool loop: " + provider_id(call.seat.provider));
}

std::shared_ptr<ToolLoopRunner> make_tool_loop_runner(std::shared_ptr<ToolExecutor> executor,
                                                      ToolLoopOptions options) {
    return std::make_shared<VendorToolLoopRunner>(std::move(executor), std::move(options));
}

}  // namespace qv
