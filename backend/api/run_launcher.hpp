// The run launcher: what a prepared run is made of, and the function that builds the engine for one
// prepared run and runs it to its end.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "backend/net/asio.hpp"
#include "backend/panel/schemas.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/ws/broker.hpp"

namespace qv {

// Everything a run is built from once the panel is prepared.
struct PreparedRun {
    std::string session_id;
    std::string stream_id;
    AppConfig config;  // its panel is the prepared panel
    std::string topic;
    std::string goal;
    std::optional<std::string> constraints;
    std::string document_text;
    std::string moderator_rules;
    bool tools_enabled = false;  // tools asked for and both the tavily and voyage keys stored
    std::optional<std::string> language;
};

// Builds and runs the orchestrator of one prepared run to its end and returns the synthesis. Throws as
// the orchestrator does: Phase1Failed, ClarificationPauseRequested, any other error, and a cancellation
// of the calling task as boost::system::system_error(operation_aborted).
using RunLauncher = std::function<awaitable<Phase5Output>(PreparedRun)>;

// The launcher of the application: per run it builds the model client, the embeddings client, the
// NLI judge and the consensus scorer over them, the short-tail summariser and the moderator's and
// compressor's Anthropic calls from the run's configuration, then runs a StreamOrchestrator over
// `store` and `broker` (which must outlive every run). Seats run without tools until a tool registry
// exists.
RunLauncher make_engine_launcher(Persistence store, WebSocketBroker& broker);

}  // namespace qv
