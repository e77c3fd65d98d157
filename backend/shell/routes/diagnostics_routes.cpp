// The debug log stream and the support route.
#include "backend/shell/routes/diagnostics_routes.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "backend/auth.hpp"
#include "backend/main.hpp"
#include "backend/net/cancellation.hpp"
#include "backend/runtime.hpp"
#include "backend/server/router.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/shell/diagnostics.hpp"
#include "backend/shell/routes/support_bundle.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Built on first call, so every function in this file logs through one channel.
LogChannel& log() {
    static LogChannel channel("backend.debug");
    return channel;
}

// Uses the configured log file, else the runtime's default back-end log path; a relative path is
// made absolute against the current working directory, and an error while doing so is only
// recorded in `ec`.
fs::path log_file_of(const App& app) {
    fs::path file = app.options().log_file.value_or(runtime::backend_log_path());
    std::error_code ec;
    return file.is_relative() ? fs::absolute(file, ec) : file;
}

// Every message on the debug socket is one compact JSON object. In this file `kind` is info,
// history, live or error, and `level` is the level the message should be shown at.
std::string event(std::string_view kind, std::string_view line, std::string_view level) {
    return dump_compact(json{{"kind", kind}, {"line", line}, {"level", level}});
}

// Sleeps on the coroutine's own executor, so the loops below hand the thread back instead of
// blocking it.
awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Works in three stages: wait until the file exists, replay its tail as history, then follow new
// lines from where the history ended. With `raw` false, lines that shell::is_noise accepts are
// dropped and only counted.
awaitable<void> stream_log(WebSocketConnection& ws, fs::path file, bool raw) {
    bool told_waiting = false;
    // Polls once a second and sends the waiting notice only once; a socket that has closed ends
    // the wait without streaming anything.
    while (!fs::exists(file)) {
        if (!told_waiting) {
            co_await ws.send_text(event("info", fmt::format("[debug] waiting for {}…", file.string()), "INFO"));
            told_waiting = true;
        }
        co_await pause(1s);
        if (!ws.is_open()) co_return;
    }
    co_await ws.send_text(event("info",
                                fmt::format("[debug] streaming {} ({})", file.filename().string(),
                                            raw ? "RAW — every line" : "filtered — polling noise hidden"),
                                "INFO"));

    // Only the last HISTORY_WINDOW_BYTES are read, and the window also records where following
    // must start.
    shell::LogWindow window = shell::read_log_window(file, shell::HISTORY_WINDOW_BYTES);
    std::vector<std::string> history;
    std::size_t suppressed = 0;
    for (auto& line : window.lines) {
        if (!raw && shell::is_noise(line)) {
            ++suppressed;
            continue;
        }
        history.push_back(std::move(line));
    }
    // Keeps only the newest HISTORY_MAX_LINES of the lines left after filtering, e.g. 700 kept
    // lines with a limit of 500 give first = 200.
    std::size_t first = history.size() > shell::HISTORY_MAX_LINES ? history.size() - shell::HISTORY_MAX_LINES : 0;
    for (std::size_t i = first; i < history.size(); ++i)
        co_await ws.send_text(event("history", history[i], shell::line_level(history[i])));
    if (!raw && suppressed > 0)
        co_await ws.send_text(event(
            "info", fmt::format("[debug] suppressed {} polling lines from history — tap RAW to unfilter", suppressed),
            "INFO"));

    // Starting at the window's end offset means no line is sent both as history and as live.
    shell::LogFollower follower(file, window.end_offset);
    // From here the count covers only live lines hidden since the last suppression note.
    suppressed = 0;
    auto last_report = Clock::now();
    while (ws.is_open()) {
        auto lines = follower.read_new_lines();
        for (const auto& line : lines) {
            if (!raw && shell::is_noise(line)) {
                ++suppressed;
                continue;
            }
            co_await ws.send_text(event("live", line, shell::line_level(line)));
        }
        // The pause comes only after an empty read, so a burst of lines is drained without delay.
        // The suppression note goes out only when enough lines were hidden and the report interval
        // has passed since the last note.
        if (lines.empty()) {
            if (!raw && suppressed >= shell::SUPPRESSION_REPORT_MIN_LINES &&
                Clock::now() - last_report >= shell::SUPPRESSION_REPORT_INTERVAL) {
                co_await ws.send_text(event(
                    "info", fmt::format("[debug] {} polling lines filtered in the last 30 s", suppressed), "DEBUG"));
                suppressed = 0;
                last_report = Clock::now();
            }
            co_await pause(shell::DEBUG_POLL_INTERVAL);
        }
    }
}

// A caller that is neither on loopback nor holding a valid token is closed before the socket is
// ever accepted.
WebSocketHandler debug_log_endpoint(App& app) {
    return [&app](WebSocketConnection& ws) -> awaitable<void> {
        // The same test as the live channels: this machine's own page needs nothing, any other caller
        // the token.
        if (!auth::peer_is_loopback(ws.request()) && !auth::verify_ws_token(ws)) {
            co_await ws.close(WS_CLOSE_POLICY_VIOLATION, "Missing or invalid token query parameter");
            co_return;
        }
        co_await ws.accept();
        // `raw` is on for 1, true or yes in any letter case; any other value, or none, keeps the
        // filter.
        std::string raw_param = text::lower(ws.request().query_param("raw").value_or(""));
        bool raw = raw_param == "1" || raw_param == "true" || raw_param == "yes";
        std::string failure;
        // Made outside the try block: GCC 12 destroys the argument temporaries of a call awaited inside
        // one twice.
        auto streaming = stream_log(ws, log_file_of(app), raw);
        // A client leaving ends quietly and cancellation propagates. Any other error is logged and
        // kept, then reported once the try block is left.
        try {
            co_await std::move(streaming);
        } catch (const WebSocketClosed&) {
            // The client left.
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;
            log().warning("debug log stream failed: {}", e.what());
            failure = e.what();
        }
        // The error event is sent only while the socket is still open, and a close during that
        // send is ignored.
        if (!failure.empty() && ws.is_open()) {
            auto report = ws.send_text(event("error", fmt::format("[debug] log stream error: {}", failure), "ERROR"));
            try {
                co_await std::move(report);
            } catch (const WebSocketClosed&) {
            }
        }
    };
}

// Every stored key and the app token, so that the bundle can cut them out by their exact text.
awaitable<std::vector<std::string>> known_secrets() {
    // The token comes first; each provider slot then adds its key when one is stored.
    std::vector<std::string> secrets{auth::get_token()};
    for (auto slot : SUPPORTED_PROVIDERS) {
        auto lookup = get_key_async(std::string(slot));  // outside the try block (GCC 12, as above)
        try {
            if (auto key = co_await std::move(lookup)) secrets.push_back(*key);
        } catch (const std::exception& e) {
            // A failed lookup other than cancellation is skipped, so one unreadable key does not
            // stop the bundle.
            if (is_cancellation(e)) throw;
        }
    }
    co_return secrets;
}

}  // namespace

void mount_debug_routes(App& app) { app.router().websocket(DEBUG_LOG_PATH, debug_log_endpoint(app)); }

void mount_support_routes(App& app) {
    app.router().post("/support/context", [&app](HttpRequest& request) -> awaitable<HttpResponse> {
        json body;
        try {
            // A missing or non-JSON body becomes an empty object, which parse_support_request
            // reads as all defaults.
            body = request.json_body();
        } catch (const ApiError&) {
            body = json::object();
        }
        SupportRequest parsed = parse_support_request(body);
        // The redactor holds the secrets known at request time, and the bundle's log tail is
        // passed through it.
        shell::SecretRedactor redactor(co_await known_secrets());
        // The log file is the same one the debug stream follows, so both show the same log.
        SupportSources sources{.store = *app.state().store,
                               .config_data_dir = app.options().data_dir,
                               .index_path = std::nullopt,
                               .log_file = log_file_of(app),
                               .version = std::string(APP_VERSION)};
        co_return json_response(build_support_bundle(parsed, sources, redactor));
    });
}

}  // namespace qv
