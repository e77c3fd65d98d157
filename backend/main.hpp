// The application factory: the one place where the system is put together. It configures logging,
// the app token, the request layers, the long-lived objects, the route groups, the front-end mount
// and the start-up work, and hands back an App that the entry (or a test) runs on its loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/net/asio.hpp"
#include "backend/server/router.hpp"
#include "backend/server/server.hpp"
#include "backend/server/task_group.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/errors.hpp"
#include "backend/ws/broker.hpp"

namespace qv {

QV_DEFINE_ERROR(EnvironmentError, Error);

// Application metadata, as the machine-readable API description would show it.
inline constexpr std::string_view APP_TITLE = "Quorvane";
inline constexpr std::string_view APP_VERSION = QUORVANE_VERSION;
inline constexpr std::string_view APP_DESCRIPTION =
    "A panel of flagship LLMs debating analytical topics to reach empirically-grounded consensus.";

// The 401 detail of the token gate.
inline constexpr std::string_view TOKEN_REQUIRED_DETAIL =
    "Missing or invalid X-App-Token header. If this device isn't paired, open the launcher terminal, copy the "
    "pairing token, and paste it when prompted.";

struct AppOptions {
    std::string host = "0.0.0.0";
    unsigned short port = 8000;
    // The data folder; default_icloud_dir() when unset.
    std::optional<std::filesystem::path> data_dir;
    // The app token file; .venv/auth.token under the working directory when unset.
    std::optional<std::filesystem::path> token_file;
    // When set, the only front-end folder considered (an empty path: none, API-only); when unset,
    // $QUORVANE_FRONTEND_DIST and then frontend/ in the resource folder.
    std::optional<std::filesystem::path> frontend_dist;
    // The log file; runtime::backend_log_path() when unset.
    std::optional<std::filesystem::path> log_file;
    // Test every stored key once at start-up and print the summary. It calls each stored key's vendor,
    // so tests and benchmarks that count requests turn it off.
    bool key_health_on_start = true;
    // Ends the process after a shutdown or restart answer; empty: SIGTERM to this process, which the
    // entry turns into a graceful stop. In-process tests put something harmless here.
    std::function<void()> self_signal;
    // Shows a downloaded release in the file manager; empty: the system's file manager.
    std::function<void(const std::filesystem::path& file)> reveal_file;
    // Fetch the release manifest at start-up and then every `update_refresh_interval`. Tests without a
    // manifest fake turn it off.
    bool update_check_on_start = true;
    std::chrono::seconds update_refresh_interval{21600};
};

// Options from QUORVANE_HOST and QUORVANE_PORT (decimal, 0 to 65535). Throws EnvironmentError
// "QUORVANE_PORT must be a decimal integer, got '<value>'" for anything else.
AppOptions options_from_environment();

// True for paths that belong to the front end's own router (/, /sessions, /settings, /onboarding,
// /sessions/new, /m and /m/..., /sessions/<1 to 32 of A-Z a-z 0-9 _ ->, never the routes
// /sessions/cost-preview and /sessions/search).
bool is_frontend_page_path(std::string_view path);

class OrchestratorRunner;
class PubMedThrottle;
struct DocumentRouteHooks;

// The objects that live as long as the process and are shared by every request and task.
struct AppState {
    std::filesystem::path data_dir;
    std::unique_ptr<WebSocketBroker> broker;
    std::unique_ptr<Persistence> store;
    // The orchestrator runner (built with the broker and the store); the run routes reach it here.
    std::shared_ptr<OrchestratorRunner> runner;
    // The one PubMed slot of the process: every run's pubmed_search queues on it.
    std::shared_ptr<PubMedThrottle> pubmed_throttle;
    // Whether a session's stream is running (empty: none is); the session routes ask it, the runner
    // answers it.
    std::function<bool(std::string_view session_id, std::string_view stream_id)> is_stream_running;
    // Steps of the document routes that other route groups provide (the privacy group fills in the
    // pseudonymiser); created by the documents group.
    std::shared_ptr<DocumentRouteHooks> document_hooks;
};

class App;

// Start-up work beyond what exists in this module, run once the server listens. An empty step is
// one whose subsystem has not been built yet: it is skipped.
struct StartupSteps {
    // Banner, front-end links, pairing-token line and storage-encryption line (printed inline).
    std::function<void(App&)> print_banner;
    // Key health summary (background task; never delays or fails the start).
    std::function<awaitable<void>(App&)> key_health_summary;
    // One fetch of the update manifest, and the update check's refresh loop (background tasks).
    std::function<awaitable<void>(App&)> fetch_update_manifest;
    std::function<awaitable<void>(App&)> update_refresh_loop;
    // Short-id backfill (inline): returns how many sessions got a short id. May throw.
    std::function<int(App&)> backfill_short_ids;
};

class App {
public:
    App(asio::io_context& ioc, AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    asio::io_context& io_context() { return ioc_; }
    const AppOptions& options() const { return options_; }
    HttpServer& server() { return server_; }
    Router& router() { return server_.router(); }
    AppState& state() { return state_; }
    StartupSteps& startup_steps() { return startup_; }
    // Background tasks of the application (start-up tasks, refresh loops); stop() cancels them.
    TaskGroup& tasks() { return tasks_; }
    // The folder served at /, or nothing in API-only mode.
    const std::optional<std::filesystem::path>& frontend_root() const { return frontend_root_; }

    // Binds the server and schedules the start-up handler on the loop. Throws ServerError when the
    // address cannot be bound.
    void start();
    // The bound port (0 before start).
    unsigned short port() const { return server_.port(); }
    // Stops the server and cancels the background tasks, so that the loop runs dry. Call it on the loop.
    void stop();
    // True when no connection and no background task is left.
    bool idle() const;
    // stop(), then ends the loop (io_context::stop) once idle() or after `grace`, whichever comes
    // first: a task that ignores cancellation cannot keep the process alive. Call it on the loop.
    void shutdown(std::chrono::milliseconds grace);

private:
    friend std::unique_ptr<App> create_app(asio::io_context&, AppOptions);
    awaitable<void> on_startup();

    asio::io_context& ioc_;
    AppOptions options_;
    HttpServer server_;
    AppState state_;
    StartupSteps startup_;
    TaskGroup tasks_;
    std::optional<std::filesystem::path> frontend_root_;
};

// Builds the application: logging, the app token, the request layers (API prefix strip, front-end
// page fallback, token gate, cross-origin rules), the long-lived objects, the route groups, the
// application routes, the front-end mount. Nothing listens until App::start().
std::unique_ptr<App> create_app(asio::io_context& ioc, AppOptions options = {});

}  // namespace qv
