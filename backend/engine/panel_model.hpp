// The engine's door to the panel members: the three structured calls (Phase 1 position, critique
// turn, synthesis) as the orchestrator needs them. The model client serves it in a run; tests and
// benchmarks may serve it from a script.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend/net/asio.hpp"
#include "backend/panel/prompts.hpp"
#include "backend/panel/schemas.hpp"
#include "backend/settings/config_model.hpp"

namespace qv {

// The tools a seat may call during its turn (web search, document retrieval); none without tools.
class ToolRegistry;

// A validated answer of one panel call.
template <typename Record>
struct PanelAnswer {
    Record output;
    std::int64_t duration_ms = 0;         // wall time of the whole call, retries included
    std::size_t raw_response_chars = 0;  // characters of the raw answer finally accepted
};

class PanelModel {
public:
    virtual ~PanelModel() = default;

    // The seat's isolated Phase 1 position. `tools` may be null. Throws ModelError and its kinds
    // (after the call's own retries); a cancellation passes through.
    virtual awaitable<PanelAnswer<Phase1Output>> analyse(const PanelMemberConfig& seat, Phase1PromptInput input,
                                                         ToolRegistry* tools) = 0;
    // One critique turn. Throws as analyse.
    virtual awaitable<PanelAnswer<CritiqueOutput>> critique(const PanelMemberConfig& seat, CritiquePromptInput input,
                                                            ToolRegistry* tools) = 0;
    // The synthesis, never with tools. Throws as analyse.
    virtual awaitable<PanelAnswer<Phase5Output>> synthesise(const PanelMemberConfig& seat,
                                                            SynthesisPromptInput input) = 0;
};

}  // namespace qv
