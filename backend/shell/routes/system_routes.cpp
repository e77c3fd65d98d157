// Stop, restart, the update summary and the update download.
#include "backend/shell/routes/system_routes.hpp"

#include <unistd.h>

#include <chrono>

#include "backend/main.hpp"
#include "backend/server/router.hpp"
#include "backend/shell/lifecycle.hpp"
#include "backend/shell/update_check.hpp"
#include "backend/util/env.hpp"
#include "backend/util/log.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

// Long enough for the answer to reach the page before the process goes.
constexpr auto SELF_SIGNAL_DELAY = 400ms;

LogChannel& log() {
    static LogChannel channel("backend.system");
    return channel;
}

// Runs as a spawned task, so the route returns its answer at once and the signal follows
// SELF_SIGNAL_DELAY later.
awaitable<void> signal_self_later(shell::SelfSignal signal) {
    asio::steady_timer wait(co_await asio::this_coro::executor, SELF_SIGNAL_DELAY);
    co_await wait.async_wait(asio::use_awaitable);
    log().warning("SIGTERM'ing self (pid={})", ::getpid());
    signal();
}

enum class StopKind { shutdown, restart };

// Restart leaves the restart marker and shutdown removes it, both before the signal is scheduled.
// A self_signal set in the options replaces the default terminate signal.
HttpHandler stop_route(App& app, StopKind kind) {
    return [&app, restart = kind == StopKind::restart](HttpRequest&) -> awaitable<HttpResponse> {
        if (restart) {
            shell::touch_restart_marker();
        } else {
            shell::remove_restart_marker();
        }
        shell::SelfSignal signal = app.options().self_signal ? app.options().self_signal : shell::signal_self_terminate;
        app.tasks().spawn(signal_self_later(std::move(signal)), restart ? "restart" : "shutdown");
        co_return json_response(json{{"status", restart ? "restarting" : "shutting_down"}, {"pid", ::getpid()}});
    };
}

// The reveal step is awaitable; a synchronous reveal_file from the options is wrapped in a
// coroutine that calls it and returns.
shell::DownloadSetup download_setup(const AppOptions& options) {
    shell::DownloadSetup setup{.manifest_address = shell::manifest_url(),
                               .downloads_dir = home_dir() / "Downloads",
                               .reveal = shell::reveal_in_file_manager};
    if (options.reveal_file) {
        setup.reveal = [reveal = options.reveal_file](const std::filesystem::path& file) -> awaitable<void> {
            reveal(file);
            co_return;
        };
    }
    return setup;
}

}  // namespace

void mount_system_routes(App& app) {
    app.router().post("/system/shutdown", stop_route(app, StopKind::shutdown));
    app.router().post("/system/restart", stop_route(app, StopKind::restart));
    app.router().post("/system/update/download", [&app](HttpRequest&) -> awaitable<HttpResponse> {
#if !defined(__APPLE__) && !defined(__linux__)
        co_return error_response(501, DOWNLOAD_UNSUPPORTED_DETAIL);
#else
        // Only one download runs at a time; a request made while a claim is held gets 409.
        auto claim = shell::claim_download_slot();
        if (!claim) co_return error_response(409, DOWNLOAD_BUSY_DETAIL);
        // Held in a shared_ptr so that the setup still exists in the stream callback after this
        // handler has returned.
        auto setup = std::make_shared<shell::DownloadSetup>(download_setup(app.options()));
        co_return ndjson_response([claim, setup](ResponseWriter& writer) mutable -> awaitable<void> {
            // The slot is free again before the stream's end reaches the client, however it ends.
            struct Release {
                std::shared_ptr<void>& held;
                ~Release() { held.reset(); }
            } release{claim};
            // Each progress event becomes one NDJSON line of the response.
            auto emit = [&writer](json event) -> awaitable<void> { co_await writer.write_json_line(event); };
            co_await shell::download_release(*setup, emit);
        });
#endif
    });
}

void mount_update_routes(App& app) {
    app.router().get("/version/latest", [](HttpRequest&) -> awaitable<HttpResponse> {
        co_return json_response(shell::update_status(APP_VERSION));
    });
    // Without update_check_on_start neither the start-up fetch nor the refresh loop is registered,
    // so /version/latest answers from whatever the cache holds.
    if (!app.options().update_check_on_start) return;
    app.startup_steps().fetch_update_manifest = [](App&) -> awaitable<void> {
        co_await shell::refresh_manifest(shell::manifest_url());
    };
    app.startup_steps().update_refresh_loop = [](App& a) {
        // The loop waits one full interval before its first refresh.
        return shell::background_refresh_loop(shell::manifest_url(), a.options().update_refresh_interval);
    };
}

}  // namespace qv
