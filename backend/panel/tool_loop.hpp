// The seat tool loops: a seat with tools does not end its Phase 1 or critique call with the first
// answer. The model may ask for tool calls; the loop runs them through a ToolExecutor, hands the
// results back in the vendor's own shape and repeats until the model answers with plain text. One
// loop per vendor convention: Anthropic Messages, OpenAI Chat Completions (shared with Mistral) and
// Google Gemini.
#pragma once

#include "backend/constants.hpp"
#include "backend/net/asio.hpp"
#include "backend/panel/model_client.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/json.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace qv {

// What a tool loop needs from the tool registry: the tool definitions in each vendor's shape and a
// way to run one call. Implemented by the registry; tests supply their own.
class ToolExecutor {
public:
    virtual ~ToolExecutor() = default;
    // Called before each seat call: resets the empty-result streaks. May throw; callers ignore it.
    virtual void prepare(const std::string& seat_name) = 0;
    // The tools as Anthropic's `tools` list.
    virtual json anthropic_tools() const = 0;
    // The tools as OpenAI's (and Mistral's) `tools` list.
    virtual json openai_tools() const = 0;
    // The tools as Gemini function declarations (the list inside one `tools` entry).
    virtual json google_function_declarations() const = 0;
    // Runs tool `name` with `arguments` (an object, or JSON text in a string) on behalf of
    // `seat_name` and returns the result as JSON text. A failing tool answers a JSON object with an
    // `error` key; only cancellation escapes as an exception.
    virtual awaitable<std::string> execute(std::string name, json arguments, std::string seat_name) = 0;
};

struct ToolLoopOptions {
    // Applied to every vendor payload before it is sent (privacy gate); throws to refuse.
    OutboundGuard guard;
    // Scales the forced-final back-off waits (tests set it near zero); the process-wide retry-wait
    // scale applies on top.
    double backoff_scale = 1.0;
};

// The instruction sent as a user turn once the iterations are used up.
extern const std::string_view FORCED_FINAL_INSTRUCTION;

// One seat turn through a tool loop: the seat, the decorated system prompt, the user text and the
// output cap.
struct ToolLoopCall {
    PanelMemberConfig seat;
    std::string system;
    std::string user;
    int max_tokens = MaxTokens::TOOL_LOOP_RESPONSE;
};

// The loops below share one frame: up to ToolLoop::MAX_ITERATIONS vendor calls with the tools
// offered, each scanned first by `options.guard.scan` under "{vendor}_tool_loop/{seat}"; the
// requested calls run in order through `executor` (at most ToolLoop::MAX_TOOL_CALLS per turn) and
// their results go back in the vendor's shape; a plain text answer ends the loop and is returned.
// When the iterations run out, the forced-final instruction is appended and up to three calls
// without tools (scanned under "{vendor}_tool_loop_forced_final/{seat}") ask for the answer.
//
// Each throws:
//   ModelAuthError      the key is missing, rejected (401, 403) or out of credit: retrying cannot help
//   ToolLoopConfigError the request was refused (400, 404, 422 or Gemini's words for them), the answer
//                       was cut at the cap, or no final answer came even from the forced final call
//   ToolLoopError       anything else: transient vendor failures, empty answers, the tool-call budget
// and lets the guard's refusal and cancellation (system_error operation_aborted) through unchanged.
awaitable<std::string> anthropic_tool_loop(ToolLoopCall call, std::shared_ptr<ToolExecutor> executor,
                                           ToolLoopOptions options = {});
// OpenAI Chat Completions; `provider` is openai or mistral (same surface, Mistral's key, base URL
// and no reasoning-model rule), `label` the vendor name used in messages.
awaitable<std::string> openai_tool_loop(ToolLoopCall call, std::shared_ptr<ToolExecutor> executor,
                                        ToolLoopOptions options = {}, Provider provider = Provider::openai,
                                        std::string label = "OpenAI");
awaitable<std::string> mistral_tool_loop(ToolLoopCall call, std::shared_ptr<ToolExecutor> executor,
                                         ToolLoopOptions options = {});
// Gemini: the model's turns go back exactly as they came, thought signatures included.
awaitable<std::string> google_tool_loop(ToolLoopCall call, std::shared_ptr<ToolExecutor> executor,
                                        ToolLoopOptions options = {});

// Dispatches on the seat's provider to the loops above. Throws as they do, and UnknownProviderError
// "Unknown provider for tool loop: {provider}" for a provider outside the four.
awaitable<std::string> run_tool_loop(ToolLoopCall call, std::shared_ptr<ToolExecutor> executor,
                                     ToolLoopOptions options = {});

// A ToolLoopRunner that runs the vendor tool loop for a seat over `executor`.
std::shared_ptr<ToolLoopRunner> make_tool_loop_runner(std::shared_ptr<ToolExecutor> executor,
                                                      ToolLoopOptions options = {});

}  // namespace qv
