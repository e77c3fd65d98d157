// The seat tool loops: a seat with tools does not end its Phase 1 or critique call with the first
// answer. The model may ask for tool calls; the loop runs them through a ToolExecutor, hands the
// results back in the vendor's own shape and repeats until the model answers with plain text. One
// loop per vendor convention: Anthropic Messages, OpenAI Chat Completions (shared with Mistral) and
// Google Gemini.
#pragma once

#include "backend/net/asio.hpp"
#include "backend/panel/model_client.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/json.hpp"

#include <memory>
#include <string>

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
    // Scales the forced-final back-off waits (tests set it near zero).
    double backoff_scale = 1.0;
};

// A ToolLoopRunner that runs the vendor tool loop for a seat over `executor`.
std::shared_ptr<ToolLoopRunner> make_tool_loop_runner(std::shared_ptr<ToolExecutor> executor,
                                                      ToolLoopOptions options = {});

}  // namespace qv
