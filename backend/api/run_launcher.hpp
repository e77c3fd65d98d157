// The run launcher: what a prepared run is made of, and the function that builds the engine for one
// prepared run and runs it to its end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/net/asio.hpp"
#include "backend/panel/schemas.hpp"
#include "backend/panel/tool_loop.hpp"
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
    bool tools_enabled = false;  // tools asked for and the keys they need stored
    std::optional<std::string> language;
};

// Builds and runs the orchestrator of one prepared run to its end and returns the synthesis. Throws as
// the orchestrator does: Phase1Failed, ClarificationPauseRequested, any other error, and a cancellation
// of the calling task as boost::system::system_error(operation_aborted).
using RunLauncher = std::function<awaitable<Phase5Output>(PreparedRun)>;

class PubMedThrottle;
struct UrlFetchOptions;
struct TurnNotifier;

struct EngineLauncherOptions {
    // The process-wide PubMed slot (App state); a launcher without one makes its own.
    std::shared_ptr<PubMedThrottle> pubmed_throttle;
    // Options of every seat's tool loop (the privacy guard, back-off scale).
    ToolLoopOptions tool_loop;
    // How url_fetch resolves and dials; tests point it at their fakes. Unset: the system's.
    std::shared_ptr<const UrlFetchOptions> url_fetch;
    // The push notices about retried and skipped turns; none: the run sends none.
    std::shared_ptr<const TurnNotifier> turn_notifier;
};

// The launcher of the application: per run it builds the model client, the embeddings client, the
// NLI judge and the consensus scorer over them, the short-tail summariser and the moderator's and
// compressor's Anthropic calls from the run's configuration, and for a run with tools one tool
// registry that every seat's tool loop shares, then runs a StreamOrchestrator over `store` and
// `broker` (which must outlive every run).
RunLauncher make_engine_launcher(Persistence store, WebSocketBroker& broker, EngineLauncherOptions options = {});

}  // namespace qv
