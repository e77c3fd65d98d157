// ModelClient: the one door through which a panel member is asked for a structured answer. Each of
// the three call shapes (Phase 1 analysis, Phase 3 critique, Phase 5 synthesis) builds its prompt,
// then runs the same pipeline: a retry loop with a hard ceiling per attempt, a pre-flight that
// decorates the system prompt and checks the context budget, a dispatch to the seat's vendor (or
// its tool loop), and tolerant JSON extraction validated into the phase's record.
#pragma once

#include "backend/constants.hpp"
#include "backend/context/budget.hpp"
#include "backend/net/asio.hpp"
#include "backend/panel/prompts.hpp"
#include "backend/panel/schemas.hpp"
#include "backend/panel/vendor_api.hpp"
#include "backend/settings/config_model.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// The privacy-mode layers around every panel call. Both are optional; without them prompts go out
// unchanged and unscanned.
struct OutboundGuard {
    // Returns the system prompt with the privacy-mode clause appended (unchanged outside that mode).
    std::function<std::string(std::string system)> decorate_system;
    // Scans a payload ({"system", "messages"}) about to be sent under `label`
    // ("anthropic_chat/<seat>", ...); throws to refuse. The refusal reaches the caller unchanged.
    std::function<void(const json& payload, const std::string& label)> scan;
};

// A seat's tools as the model client drives them: the registry's per-call preparation and the
// vendor tool loop. Supplied by the tool registry; a call without one runs without tools.
class ToolLoopRunner {
public:
    virtual ~ToolLoopRunner() = default;
    // Resets the registry's empty-result streaks and registers the tool-activity context for
    // `seat_name`. Failures are ignored by the caller.
    virtual void prepare(const std::string& seat_name) = 0;
    // Runs the seat's tool loop with the decorated system prompt and returns the model's final text.
    // Throws ModelAuthError for a missing, rejected or exhausted key (passed on unchanged, never
    // retried), ToolLoopConfigError for permanent failures, ToolLoopError for the rest.
    virtual awaitable<std::string> run(PanelMemberConfig seat, std::string system, std::string user,
                                       int max_tokens) = 0;
};

template <typename Record>
struct CallResult {
    Record output;                        // the validated record of the phase
    std::int64_t duration_ms = 0;         // wall time of the whole call, retries included
    std::string model_name;               // the seat's name (not the vendor model id)
    std::string provider;                 // the seat's provider id
    std::size_t raw_response_chars = 0;   // code points of the raw answer finally accepted
};

using Phase1CallResult = CallResult<Phase1Output>;
using CritiqueCallResult = CallResult<CritiqueOutput>;
using SynthesisCallResult = CallResult<Phase5Output>;

struct ModelClientOptions {
    OutboundGuard guard;
    // Hard ceiling on one attempt (pre-flight, vendor call or tool loop, extraction).
    double attempt_ceiling_seconds = CallTimeouts::MODEL_RETRY_SECONDS;
    // The vendor client's own time-out.
    std::chrono::milliseconds vendor_timeout{static_cast<std::int64_t>(Timeouts::PANEL_CHAT_SECONDS * 1000)};
    // Told the ladder seconds of every retry wait before it starts (diagnostics and tests).
    std::function<void(double seconds)> on_retry_wait;
};

// The system prompt after decoration and the budget decision for the whole prompt.
struct Preflight {
    std::string system;
    // The budget check. Its `input_tokens` is the exact count whenever the status is not "ok"; an
    // "ok" prompt decided by its byte length alone carries that length instead.
    context::BudgetDecision budget;
};

class ModelClient {
public:
    // `phase1_config` gives the retries (0 to 10) and the ladder of waits between attempts.
    explicit ModelClient(Phase1Config phase1_config, ModelClientOptions options = {});

    const Phase1Config& phase1_config() const noexcept { return phase1_config_; }

    // Phase 1 sealed position. Tools are announced in the prompt exactly when `tools` is given.
    // Throws ModelAuthError (key missing or rejected, no credit), ModelConfigError (request refused,
    // answer cut at the cap), ModelError (schema trouble, retries used up, time-outs); lets the
    // outbound guard's refusal and UnknownProviderError through unchanged. The client must outlive
    // the returned awaitable.
    awaitable<Phase1CallResult> analyse(PanelMemberConfig seat, Phase1PromptInput input,
                                        std::shared_ptr<ToolLoopRunner> tools = nullptr) const;

    // One Phase 3 turn. Throws as analyse.
    awaitable<CritiqueCallResult> critique(PanelMemberConfig seat, CritiquePromptInput input,
                                           std::shared_ptr<ToolLoopRunner> tools = nullptr) const;

    // The Phase 5 synthesis, never with tools. Throws as analyse.
    awaitable<SynthesisCallResult> synthesise(PanelMemberConfig seat, SynthesisPromptInput input) const;

    // The pre-flight of one call: the anti-hallucination clause, then the guard's privacy clause, are
    // appended to `system`; the tokens of system plus user are counted and judged against the
    // model's budget with `max_tokens` held back. Pressure is logged as a warning, compress and
    // overflow as errors; the decision never stops the call. Throws what the guard's decorator throws.
    Preflight preflight(const PanelMemberConfig& seat, std::string_view system, std::string_view user,
                        int max_tokens) const;

private:
    template <typename Record>
    awaitable<CallResult<Record>> run_call(std::string_view shape, PanelMemberConfig seat, PromptPair prompt,
                                           std::shared_ptr<ToolLoopRunner> tools) const;
    template <typename Record>
    awaitable<std::pair<Record, std::size_t>> call_with_retries(const PanelMemberConfig& seat,
                                                                const PromptPair& prompt,
                                                                ToolLoopRunner* tools) const;
    awaitable<std::string> chat_json_raw(const PanelMemberConfig& seat, const PromptPair& prompt,
                                         ToolLoopRunner* tools, int max_tokens) const;
    awaitable<std::string> call_seat_vendor(const PanelMemberConfig& seat, std::string system,
                                            std::string user, int max_tokens) const;
    awaitable<void> wait_before_retry(int attempt) const;

    Phase1Config phase1_config_;
    ModelClientOptions options_;
};

// The error text as retry warnings show it: unchanged up to 300 code points, else its first 300
// followed by "... [{length} chars total]".
std::string truncate_error(std::string_view message);

// The ModelAuthError, ModelConfigError or ModelError a failed panel vendor call becomes, with the
// messages the user sees ("Anthropic rejected the key (401)", "OpenAI credits exhausted. ...").
std::exception_ptr panel_call_error(const VendorError& error);

// Reads a panel call's answer text for the seat's vendor: a truncated answer is a ModelConfigError
// naming `max_tokens`; a missing choice or (OpenAI, Google) empty text is a ModelError; a null
// Mistral content counts as empty text.
std::string panel_answer_text(Provider provider, const ChatAnswer& answer, int max_tokens);

}  // namespace qv
