// The orchestrator runner: turns a request to start a stream into a running debate. It prepares the
// panel that will actually run (model overrides, fast mode, role overrides, the key filter, expansion,
// directives), refreshes the session's panel snapshot and the Phase 1 context fingerprint, starts one
// background task per (session, stream) on the loop and returns at once. It keeps the registry of
// running tasks (no double start, queries, cancellation) and turns each run's outcome into live
// events, statuses and notifications. One per process; everything runs on the loop, so no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/panel/errors.hpp"
#include "backend/panel/schemas.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"
#include "backend/ws/broker.hpp"

namespace qv {

class ToolRegistry;

// A start refused before anything ran (an invalid model override, no keys at all). Its text is meant
// for the user; the run routes answer 400 with it.
QV_DEFINE_ERROR(RunStartError, Error);

using PanelMembers = std::vector<PanelMemberConfig>;

// The choices stored with a session that shape its runs.
struct RunOptions {
    std::int64_t copies_per_provider = 1;
    std::vector<std::string> role_preset_ids{};  // per configured seat; "" keeps the seat's role
    std::vector<std::string> custom_roles{};     // per configured seat; a non-blank one wins over the preset id
    std::vector<std::string> directive_texts{};
    json custom_models = json::array();  // per-seat model override records
    bool fast_mode = false;
    bool deep_reasoning = false;
    bool diversify_roles = false;
    bool enable_tools = false;
    std::optional<std::string> language{};  // the session's language name
};

struct RunRequest {
    std::string session_id;
    std::string stream_id;
    std::string topic;
    std::string goal;
    std::optional<std::string> constraints{};
    std::string document_text{};
    std::string moderator_rules{};
    // The configuration to run with; none: the effective configuration of the runner's data folder.
    std::optional<AppConfig> config{};
    RunOptions options{};
};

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

// A role preset as the role overrides apply it.
struct RolePresetRef {
    std::string prompt;
    std::string display_name;
};

// The steps and side channels of a run that belong to other parts of the system. Every hook may be
// left empty: the panel steps then change nothing, the notifications and the personality profile are
// skipped, and no role preset is known.
struct RunnerHooks {
    // Per-seat model overrides. Throws RunStartError with the override error's text for an invalid one.
    std::function<PanelMembers(PanelMembers, const json& custom_models)> apply_custom_models;
    // The role preset with that (trimmed) id, or nothing.
    std::function<std::optional<RolePresetRef>(std::string_view preset_id)> find_role_preset;
    // Expansion in the "shared" mode for more than one copy per provider.
    std::function<PanelMembers(PanelMembers, std::int64_t copies, bool deep_reasoning, bool diversify_roles)>
        expand_panel;
    // Session-wide directives applied to every seat's role.
    std::function<PanelMembers(PanelMembers, const std::vector<std::string>& directive_texts)> apply_directives;

    // Session-ended notification: (session id, title, exit reason, confidence or none, summary text).
    std::function<awaitable<void>(std::string, std::string, std::string, std::optional<double>, std::string)>
        notify_session_ended;
    // Clarification notification: (session id, title, questions).
    std::function<awaitable<void>(std::string, std::string, std::vector<ClarificationPauseRequested::Question>)>
        notify_clarification;
    // The personality profile of a concluded stream (session id, stream id), or nothing.
    std::function<awaitable<std::optional<json>>(std::string, std::string)> analyse_personalities;
};

// Builds and runs the orchestrator of one prepared run to its end and returns the synthesis. Throws as
// the orchestrator does: Phase1Failed, ClarificationPauseRequested, any other error, and a cancellation
// of the calling task as boost::system::system_error(operation_aborted).
using RunLauncher = std::function<awaitable<Phase5Output>(PreparedRun)>;

// The launcher of the application: per run it builds the model client, the embeddings client, the
// NLI judge and the consensus scorer over them, the short-tail summariser and the moderator's and
// compressor's Anthropic calls from the run's configuration, then runs a StreamOrchestrator over
// `store` and `broker` (which must outlive every run). Tools stay off until a tool registry exists.
RunLauncher make_engine_launcher(Persistence store, WebSocketBroker& broker);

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
    // does nothing else, when that stream is already running. Throws RunStartError for an invalid model
    // override or when no panel member has a key; nothing has been started then.
    bool start(RunRequest request);

    // Whether a task for (session, stream) exists and has not finished.
    bool is_running(std::string_view session_id, std::string_view stream_id) const;
    // The stream of the session's first unfinished task in start order, or nothing.
    std::optional<std::string> any_stream_running(std::string_view session_id) const;
    // One object per task: session_id, stream_id, started_at (Unix seconds), done.
    json list_running() const;
    // Unfinished tasks of every session.
    std::size_t running_count() const;

    // Asks the stream's task to stop, waits until it has finished and returns true; false when the
    // stream is not running.
    awaitable<bool> cancel(std::string session_id, std::string stream_id);
    // Waits until the stream's task has finished (at once when none is running).
    awaitable<void> wait_finished(std::string session_id, std::string stream_id);
    // Asks every task to stop without waiting (the application's stop).
    void cancel_all();

private:
    struct Task;
    struct Registry;

    PanelMembers prepare_panel(const RunRequest& request, const AppConfig& config) const;
    PanelMembers filter_by_keys(PanelMembers panel, const RunRequest& request, std::size_t configured) const;
    void refresh_panel_snapshot(const std::string& session_id, const PanelMembers& panel) const;
    void check_phase1_staleness(const RunRequest& request) const;
    awaitable<void> run_and_log(PreparedRun run);
    awaitable<void> report_failure(const PreparedRun& run, const std::string& title, std::exception_ptr failure);
    awaitable<void> report_success(const PreparedRun& run, const std::string& title, const Phase5Output& output);
    void publish_context(const std::string& session_id, json event) const;
    std::shared_ptr<Task> find(std::string_view session_id, std::string_view stream_id) const;

    asio::any_io_executor executor_;
    WebSocketBroker& broker_;
    Persistence store_;
    RunnerSettings settings_;
    std::shared_ptr<Registry> registry_;
};

// ---- Rules the runner applies, exposed for the routes and for tests.

// The label of a custom role: its first non-blank line, trimmed, cut at its first "." and trimmed,
// without a leading "you are an ", "you are a " or "you are " (any case), at most 60 characters,
// trimmed; "Custom role" when nothing is left.
std::string derive_custom_role_label(std::string_view custom_role);

// Role overrides by position: a non-blank custom role becomes the seat's role (with its label, no
// preset id); else a non-blank preset id that `find_preset` knows gives the preset's prompt, display
// name and id; else the seat stays. Lists shorter than the panel leave the remaining seats alone.
PanelMembers apply_role_overrides(PanelMembers panel, const std::vector<std::string>& role_preset_ids,
                                  const std::vector<std::string>& custom_roles,
                                  const std::function<std::optional<RolePresetRef>(std::string_view)>& find_preset);

// The first 16 lower-case hex digits of SHA-256 over "<topic>|<goal>|<constraints or empty>".
std::string phase1_context_fingerprint(std::string_view topic, std::string_view goal,
                                       const std::optional<std::string>& constraints);

// What to tell the user about a failed Phase 1 (empty for no failures).
std::string suggestion_for_phase1_failures(const std::vector<Phase1Failed::Failure>& failures);

// What to tell the user about any other failed run, from the error's kind name and text.
std::string suggestion_for_error(std::string_view kind, std::string_view text,
                                 const std::filesystem::path& log_file);

// The provider of the seat named `member_name`: an exact name, else the first seat whose name equals
// or begins with the name up to its last "-"; "?" when none.
std::string provider_for_member(const PanelMembers& panel, std::string_view member_name);

}  // namespace qv
