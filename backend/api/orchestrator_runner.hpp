// The orchestrator runner: turns a request to start a stream into a running debate. It prepares the
// panel that will actually run (run_preparation), refreshes the session's panel snapshot and the
// Phase 1 context fingerprint, starts the run (run_launcher) as one background task per (session,
// stream) in its registry (run_registry) and returns at once. It turns each run's outcome into live
// events, statuses and notifications. One per process; everything runs on the loop, so no locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api/run_launcher.hpp"
#include "backend/api/run_preparation.hpp"
#include "backend/api/run_registry.hpp"
#include "backend/net/asio.hpp"
#include "backend/panel/errors.hpp"
#include "backend/panel/schemas.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"
#include "backend/ws/broker.hpp"

namespace qv {

// The steps and side channels of a run that belong to other parts of the system: the panel steps,
// and the notifications and personality profile, which are skipped when left empty.
struct RunnerHooks : PanelHooks {
    // Session-ended notification: (session id, title, exit reason, confidence or none, the
    // recommendation's start for a success or none, the error for a failure or none).
    std::function<awaitable<void>(std::string, std::string, std::string, std::optional<double>,
                                  std::optional<std::string>, std::optional<std::string>)>
        notify_session_ended;
    // Clarification notification: (session id, title, questions).
    std::function<awaitable<void>(std::string, std::string, std::vector<ClarificationPauseRequested::Question>)>
        notify_clarification;
    // The personality profile of a concluded stream (session id, stream id), or nothing.
    std::function<awaitable<std::optional<json>>(std::string, std::string)> analyse_personalities;
};

struct RunnerSettings {
    // The data folder whose configuration applies when a request brings none; none: the default one.
    std::optional<std::filesystem::path> config_data_dir;
    // The backend log file, named in the general failure suggestion.
    std::filesystem::path log_file;
    RunnerHooks hooks;
    RunLauncher launcher;
};

class OrchestratorRunner {
public:
    // Tasks run on `executor`. Throws std::invalid_argument without a launcher.
    OrchestratorRunner(asio::any_io_executor executor, WebSocketBroker& broker, Persistence store,
                       RunnerSettings settings);
    ~OrchestratorRunner();
    OrchestratorRunner(const OrchestratorRunner&) = delete;
    OrchestratorRunner& operator=(const OrchestratorRunner&) = delete;

    // Prepares and starts the stream's run as a background task and returns true; returns false, and
    // does nothing else, when that stream is already running or being started. The session record's
    // writes (the brief's fingerprint, the panel snapshot) are made by the store's writer and waited
    // for. Throws RunStartError for an invalid model override, when no panel member has a key, or when
    // a root stream's debate held on an earlier brief cannot be set aside; nothing has been started then.
    awaitable<bool> start(RunRequest request);

    // Whether a task for (session, stream) exists and has not finished.
    bool is_running(std::string_view session_id, std::string_view stream_id) const {
        return registry_.is_running(session_id, stream_id);
    }
    // The stream of the session's first unfinished task in start order, or nothing.
    std::optional<std::string> any_stream_running(std::string_view session_id) const {
        return registry_.any_stream_running(session_id);
    }
    // One object per task: session_id, stream_id, started_at (Unix seconds), done.
    json list_running() const { return registry_.list_running(); }
    // Unfinished tasks of every session.
    std::size_t running_count() const { return registry_.running_count(); }

    // Asks the stream's task to stop, waits until it has finished and returns true; false when the
    // stream is not running.
    awaitable<bool> cancel(std::string session_id, std::string stream_id) {
        return registry_.cancel(std::move(session_id), std::move(stream_id));
    }
    // Waits until the stream's task has finished (at once when none is running).
    awaitable<void> wait_finished(std::string session_id, std::string stream_id) {
        return registry_.wait_finished(std::move(session_id), std::move(stream_id));
    }
    // Asks every task to stop without waiting (the application's stop).
    void cancel_all() { registry_.cancel_all(); }

private:
    awaitable<void> run_and_log(PreparedRun run);
    awaitable<void> report_failure(const PreparedRun& run, const std::string& title, std::exception_ptr failure);
    awaitable<void> report_success(const PreparedRun& run, const std::string& title, const Phase5Output& output);
    void publish_context(const std::string& session_id, json event) const;

    WebSocketBroker& broker_;
    Persistence store_;
    RunnerSettings settings_;
    RunRegistry registry_;
    // "<session>/<stream>" of the starts still waiting for their writes: a second start of the same
    // stream meanwhile is refused like one of a running stream.
    // Shared with the starts themselves, whose frames may outlive the runner at shutdown.
    std::shared_ptr<std::set<std::string>> starting_ = std::make_shared<std::set<std::string>>();
};

// What to tell the user about a failed Phase 1 (empty for no failures).
std::string suggestion_for_phase1_failures(const std::vector<Phase1Failed::Failure>& failures);

// What to tell the user about any other failed run, from the error's kind name and text.
std::string suggestion_for_error(std::string_view kind, std::string_view text,
                                 const std::filesystem::path& log_file);

// The provider of the seat named `member_name`: an exact name, else the first seat whose name equals
// or begins with the name up to its last "-"; "?" when none.
std::string provider_for_member(const PanelMembers& panel, std::string_view member_name);

}  // namespace qv
