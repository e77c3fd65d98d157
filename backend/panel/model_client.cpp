// The model client's pipeline: retry loop with per-attempt ceiling and schema-error counter,
// pre-flight, dispatch to the vendor or the tool loop, and the mapping of vendor failures and
// answers to the engine's error kinds.
#include "backend/panel/model_client.hpp"

#include "backend/context/token_counter.hpp"
#include "backend/net/deadline.hpp"
#include "backend/panel/errors.hpp"
#include "backend/panel/hallucination_guard.hpp"
#include "backend/panel/json_extract.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/util/text.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/log.hpp"


#include <fmt/core.h>

#include <cmath>
#include <optional>
#include <vector>

namespace qv {
namespace {

const LogChannel& log_channel() {
    static const LogChannel channel("panel.model_client");
    return channel;
}

constexpr std::size_t TRUNCATE_ERROR_CHARS = 300;

// The web consoles named in the no-credit messages.
constexpr std::string_view ANTHROPIC_BILLING_PAGE = "https://console.anthropic.com/settings/billing";
constexpr std::string_view OPENAI_BILLING_PAGE = "https://platform.openai.com/settings/organization/billing";
constexpr std::string_view MISTRAL_BILLING_PAGE = "https://console.mistral.ai/billing";

// The vendor's name as messages show it.
std::string_view vendor_label(Provider provider) {
    switch (provider) {
        case Provider::anthropic: return "Anthropic";
        case Provider::openai: return "OpenAI";
        case Provider::google: return "Google";
        case Provider::mistral: return "Mistral";
    }
    return "Unknown";
}

std::string_view billing_page(Provider provider) {
    return provider == Provider::openai ? OPENAI_BILLING_PAGE : MISTRAL_BILLING_PAGE;
}

// Whole seconds without decimals (600 -> "600"); a shortened test ceiling keeps its fraction.
std::string seconds_text(double seconds) {
    if (seconds == std::floor(seconds)) return fmt::format("{:.0f}", seconds);
    return fmt::format("{:g}", seconds);
}

std::chrono::milliseconds to_milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(seconds, 0.0) * 1000.0)));
}

std::string error_name(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e)) return std::string(own->name());
    return "exception";
}

}  // namespace

std::string truncate_error(std::string_view message) {
    const std::size_t length = text::utf8_length(message);
    if (length <= TRUNCATE_ERROR_CHARS) return std::string(message);
    return fmt::format("{}... [{} chars total]", text::utf8_prefix(message, TRUNCATE_ERROR_CHARS), length);
}

std::exception_ptr panel_call_error(const VendorError& error) {
    const Provider provider = error.provider();
    const std::string_view label = vendor_label(provider);
    const std::string detail = error.what();
    switch (error.failure()) {
        case VendorFailure::missing_key:
            return std::make_exception_ptr(ModelAuthError(fmt::format(
                "No {} API key available — run onboarding or set {}", label, key_env_var(provider_id(provider)))));
        case VendorFailure::rejected_key:
            if (provider == Provider::anthropic) {
                return std::make_exception_ptr(
                    ModelAuthError(fmt::format("Anthropic rejected the key ({})", error.status())));
            }
            if (provider != Provider::google && error.status() == 403) {
                return std::make_exception_ptr(ModelAuthError(fmt::format("{} key lacks permission: {}", label, detail)));
            }
            return std::make_exception_ptr(ModelAuthError(fmt::format("{} rejected the key: {}", label, detail)));
        case VendorFailure::permanent:
            if (provider == Provider::anthropic) {
                return std::make_exception_ptr(ModelConfigError(
                    fmt::format("Anthropic rejected the request ({}): {}", error.status(), detail)));
            }
            return std::make_exception_ptr(ModelConfigError(fmt::format("{} rejected the request: {}", label, detail)));
        case VendorFailure::no_credit:
            if (provider == Provider::anthropic) {
                return std::make_exception_ptr(ModelAuthError(fmt::format(
                    "Anthropic credits exhausted. Go to {} → Plans & Billing to purchase credits.", ANTHROPIC_BILLING_PAGE)));
            }
            if (provider != Provider::google) {
                return std::make_exception_ptr(ModelAuthError(fmt::format(
                    "{} credits exhausted. Go to {} → Billing to add credits.", label, billing_page(provider))));
            }
            break;  // Google has no such class: reported as a plain failure below
        case VendorFailure::transient: break;
    }
    return std::make_exception_ptr(ModelError(fmt::format("{} request failed: {}", label, detail)));
}

std::string panel_answer_text(Provider provider, const ChatAnswer& answer, int max_tokens) {
    const std::string_view label = vendor_label(provider);
    const bool chat_completions = provider == Provider::openai || provider == Provider::mistral;
    if (chat_completions && !answer.has_choices) throw ModelError(fmt::format("{} returned no choices", label));
    if (answer.truncated) {
        throw ModelConfigError(fmt::format(
            "{} truncated the response at max_tokens={}. The model needs a larger token budget for this task.",
            label, max_tokens));
    }
    std::string text = answer.text();
    if ((provider == Provider::openai || provider == Provider::google) && text.empty()) {
        throw ModelError(fmt::format("{} returned empty content", label));
    }
    return text;
}

ModelClient::ModelClient(Phase1Config phase1_config, ModelClientOptions options)
    : phase1_config_(std::move(phase1_config)), options_(std::move(options)) {}

Preflight ModelClient::preflight(const PanelMemberConfig& seat, std::string_view system, std::string_view user,
                                 int max_tokens) const {
    Preflight out;
    out.system = inject_into_system(system);
    if (options_.guard.decorate_system) out.system = options_.guard.decorate_system(std::move(out.system));
    // Counting is the pre-flight's only real cost and grows with the history; a prompt whose byte
    // length already lies in the "ok" band cannot hold more tokens than that, so it is not counted.
    out.budget = context::decide(
        seat.model,
        static_cast<std::int64_t>(context::token_upper_bound(out.system) + context::token_upper_bound(user)),
        max_tokens);
    if (out.budget.status != context::BudgetStatus::ok) {
        out.budget = context::decide(
            seat.model, static_cast<std::int64_t>(context::count_tokens(out.system) + context::count_tokens(user)),
            max_tokens);
    }
    const auto& b = out.budget;
    switch (b.status) {
        case context::BudgetStatus::ok: break;
        case context::BudgetStatus::pressure:
            log_channel().warning("Context pressure for {} ({}): {} of {} input tokens ({:.0f}%)", seat.name,
                                  seat.model, b.input_tokens, b.input_budget, b.fraction * 100.0);
            break;
        case context::BudgetStatus::compress:
            log_channel().error("Prompt for {} ({}) holds {} tokens, input budget {}. Compression should have happened "
                                "upstream. Sending anyway — the provider may truncate.",
                                seat.name, seat.model, b.input_tokens, b.input_budget);
            break;
        case context::BudgetStatus::overflow:
            log_channel().error("Prompt for {} ({}) holds {} tokens, more than twice the input budget {}. Call will "
                                "likely fail.",
                                seat.name, seat.model, b.input_tokens, b.input_budget);
            break;
    }
    return out;
}

awaitable<std::string> ModelClient::call_seat_vendor(const PanelMemberConfig& seat, std::string system,
                                                     std::string user, int max_tokens) const {
    ChatRequest request;
    request.provider = seat.provider;
    request.model = seat.model;
    request.system = std::move(system);
    request.user = std::move(user);
    request.max_tokens = max_tokens;
    request.temperature = seat.temperature;
    request.json_answer = true;
    request.anthropic_system = SystemPromptForm::cached;
    request.timeout = options_.vendor_timeout;
    if (options_.guard.scan) {
        request.before_send = [scan = options_.guard.scan,
                               label = provider_id(seat.provider) + "_chat/" + seat.name](const json& payload) {
            scan(payload, label);
        };
    }
    ChatAnswer answer;
    try {
        answer = co_await call_vendor(std::move(request));
    } catch (const VendorError& e) {
        std::rethrow_exception(panel_call_error(e));
    }
    co_return panel_answer_text(seat.provider, answer, max_tokens);
}

awaitable<std::string> ModelClient::chat_json_raw(const PanelMemberConfig& seat, const PromptPair& prompt,
                                                  ToolLoopRunner* tools, int max_tokens) const {
    Preflight pre = preflight(seat, prompt.system, prompt.user, max_tokens);
    if (!tools) co_return co_await call_seat_vendor(seat, std::move(pre.system), prompt.user, max_tokens);

    try {
        tools->prepare(seat.name);
    } catch (const std::exception& e) {
        log_channel().debug("Tool preparation for {} failed, continuing: {}", seat.name, e.what());
    }
    // The loop's awaitable is made outside the try block: g++ 12 destroys by-value arguments of a
    // call awaited inside one twice.
    awaitable<std::string> loop = tools->run(seat, std::move(pre.system), prompt.user, max_tokens);
    try {
        co_return co_await std::move(loop);
    } catch (const ToolLoopConfigError& e) {
        throw ModelConfigError(std::string("Tool loop config error: ") + e.what());
    } catch (const ToolLoopError& e) {
        throw ModelError(std::string("Tool loop failed: ") + e.what());
    }
}

awaitable<void> ModelClient::wait_before_retry(int attempt) const {
    std::vector<double> ladder;
    for (int seconds : phase1_config_.retry_backoff_seconds) ladder.push_back(seconds);
    const double seconds = ladder_wait_seconds(ladder, attempt, 5.0);
    if (options_.on_retry_wait) options_.on_retry_wait(seconds);
    asio::steady_timer timer(co_await asio::this_coro::executor, scaled_retry_wait(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

template <typename Record>
awaitable<std::pair<Record, std::size_t>> ModelClient::call_with_retries(const PanelMemberConfig& seat,
                                                                         const PromptPair& prompt,
                                                                         ToolLoopRunner* tools) const {
    const int retries = std::max(0, phase1_config_.retries);
    const double ceiling = options_.attempt_ceiling_seconds;
    const std::string provider = provider_id(seat.provider);
    int schema_errors = 0;
    std::string last_error;

    for (int attempt = 0; attempt <= retries; ++attempt) {
        try {
            const std::optional<std::string> raw =
                co_await with_deadline(chat_json_raw(seat, prompt, tools, MaxTokens::PANEL_RESPONSE), to_milliseconds(ceiling));
            if (raw) {
                Record record = parse_json_into<Record>(*raw);
                co_return std::pair<Record, std::size_t>{std::move(record), text::utf8_length(*raw)};
            }
            // The ceiling is neither a schema failure nor a reset of their count.
            last_error = fmt::format(
                "{} call timed out after {}s (model={}) — provider may be degraded. Check their status page.",
                provider, seconds_text(ceiling), seat.model);
        } catch (const ModelAuthError&) {
            throw;
        } catch (const ModelConfigError&) {
            throw;
        } catch (const ModelSchemaError& e) {
            ++schema_errors;
            if (schema_errors >= 2) {
                throw ModelError(fmt::format("{} produced an invalid {} shape on {} consecutive attempts: {}",
                                             seat.name, record_name<Record>, schema_errors, e.what()));
            }
            last_error = e.what();
        } catch (const ModelError& e) {
            schema_errors = 0;
            last_error = e.what();
        }
        if (attempt < retries) {
            log_channel().warning("{} attempt {}/{} for {} failed, retrying: {}", record_name<Record>, attempt + 1,
                                  retries + 1, seat.name, truncate_error(last_error));
            co_await wait_before_retry(attempt);
        }
    }
    throw ModelError(fmt::format("{} call failed for {} after {} retries. Last error: {}", record_name<Record>,
                                 seat.name, retries, last_error));
}

template <typename Record>
awaitable<CallResult<Record>> ModelClient::run_call(std::string_view shape, PanelMemberConfig seat,
                                                    PromptPair prompt, std::shared_ptr<ToolLoopRunner> tools) const {
    const std::string provider = provider_id(seat.provider);
    log_channel().info("{} start: seat={} provider={} model={} tools={}", shape, seat.name, provider, seat.model,
                       tools ? "on" : "off");
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    };
    try {
        auto [record, chars] = co_await call_with_retries<Record>(seat, prompt, tools.get());
        const std::int64_t duration = elapsed_ms();
        log_channel().info("{} done: seat={} in {} ms, {} chars", shape, seat.name, duration, chars);
        co_return CallResult<Record>{std::move(record), duration, seat.name, provider, chars};
    } catch (const std::exception& e) {
        log_channel().warning("{} failed: seat={} after {} ms: {}", shape, seat.name, elapsed_ms(), error_name(e));
        throw;
    }
}

awaitable<Phase1CallResult> ModelClient::analyse(PanelMemberConfig seat, Phase1PromptInput input,
                                                 std::shared_ptr<ToolLoopRunner> tools) const {
    input.tools_available = tools != nullptr;
    PromptPair prompt = build_phase1_prompt(seat, input);
    co_return co_await run_call<Phase1Output>("analyse", std::move(seat), std::move(prompt), std::move(tools));
}

awaitable<CritiqueCallResult> ModelClient::critique(PanelMemberConfig seat, CritiquePromptInput input,
                                                    std::shared_ptr<ToolLoopRunner> tools) const {
    input.tools_available = tools != nullptr;
    PromptPair prompt = build_critique_prompt(seat, input);
    co_return co_await run_call<CritiqueOutput>("critique", std::move(seat), std::move(prompt), std::move(tools));
}

awaitable<SynthesisCallResult> ModelClient::synthesise(PanelMemberConfig seat, SynthesisPromptInput input) const {
    PromptPair prompt = build_synthesis_prompt(seat, input);
    co_return co_await run_call<Phase5Output>("synthesise", std::move(seat), std::move(prompt), nullptr);
}

}  // namespace qv
