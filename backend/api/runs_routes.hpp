// The run routes under /sessions/{session_id}: start, status, stop and interrupt a run; the stored
// history a client draws before it subscribes to the live channels (Phase 1 positions, streams,
// rounds, consensus snapshots, short tails, the result, interrupts, the stream tree, the open-on
// check); branches and follow-ups, started at once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"

namespace qv {

class App;
class OrchestratorRunner;
class Router;

// The rules every run started from these routes gets as its moderator rules.
extern const std::string_view RUN_MODERATOR_RULES;

// The valid interrupt kinds, sorted.
inline constexpr std::string_view INTERRUPT_KINDS[] = {"end",    "instruction", "mode_override",
                                                       "pause",  "resume",      "role_reassignment"};

// Steps of the routes that belong to subsystems built elsewhere. Empty hooks: no document text, no
// language, and in Mandatsmodus an interrupt, branch instruction or follow-up note whose text would
// need pseudonymising is refused with 503.
struct RunsRouteHooks {
    // The session's document fact digests joined into one text.
    std::function<std::string(const Persistence& store, std::string_view session_id)> document_text;
    // The language name chosen by the session's directive presets, or nothing.
    std::function<std::optional<std::string>(const std::vector<std::string>& directive_preset_ids)> run_language;
    // Pseudonymises a user text (interrupt, branch instruction, follow-up note) against the session's
    // stored mapping, stores the extended mapping and returns the pseudonymised text. Throws ApiError
    // 503 when the pseudonymiser is unavailable.
    std::function<awaitable<std::string>(Persistence store, std::string session_id, std::string content)>
        pseudonymise_interrupt;
};

struct RunsRoutesContext {
    Persistence store;
    // The data folder whose configuration applies (the compliance lock); nothing for the default one.
    std::optional<std::filesystem::path> config_data_dir;
    // The runner, asked at request time; a null answer (or no function) makes the routes that need it
    // answer 500 "Orchestrator runner not configured".
    std::function<OrchestratorRunner*()> runner;
    RunsRouteHooks hooks;
};

// The channel map of a session: each live channel's WebSocket path.
json ws_channels(std::string_view session_id);

// Registers every run route on `router`.
void register_runs_routes(Router& router, RunsRoutesContext context);

// Registers the routes for the application (its store, its data folder's configuration, its runner,
// read at request time) and makes the runner answer the application's running-stream probe.
void mount_runs_routes(App& app);

// Sets the session's status to "paused" when it says a phase is running: what a stop leaves behind,
// so that the next run resumes from the stored files. A session that is gone is left alone. Throws
// what the store throws otherwise.
void mark_session_paused(const Persistence& store, std::string_view session_id);

// The whole server is stopping: every session with a running stream becomes "paused", as a user's
// stop would leave it. Failures are logged; never throws.
void pause_running_sessions(const OrchestratorRunner& runner, const Persistence& store);

// The runner's answers for callers that must not see the configuration headers (the application).
bool runner_is_running(const OrchestratorRunner& runner, std::string_view session_id, std::string_view stream_id);

}  // namespace qv
