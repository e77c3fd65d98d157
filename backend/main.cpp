// The application factory and the request layers. The layers run outermost first: API prefix strip,
// front-end page fallback, token gate, cross-origin rules; then the routes and, last, the front end.
#include "backend/main.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "backend/api/api_description.hpp"
#include "backend/api/documents_routes.hpp"
#include "backend/api/insights_routes.hpp"
#include "backend/api/orchestrator_runner.hpp"
#include "backend/api/outreach_hooks.hpp"
#include "backend/api/run_launcher.hpp"
#include "backend/api/panel_hooks.hpp"
#include "backend/api/presets_routes.hpp"
#include "backend/api/pricing_routes.hpp"
#include "backend/api/privacy_routes.hpp"
#include "backend/api/runs_routes.hpp"
#include "backend/api/sessions_routes.hpp"
#include "backend/api/settings_routes.hpp"
#include "backend/auth.hpp"
#include "backend/runtime.hpp"
#include "backend/runtime/links.hpp"
#include "backend/shell/routes/diagnostics_routes.hpp"
#include "backend/shell/routes/pairing_routes.hpp"
#include "backend/shell/routes/system_routes.hpp"
#include "backend/storage/data_dir.hpp"
#include "backend/storage/errors.hpp"
#include "backend/tools/literature.hpp"
#include "backend/util/env.hpp"
#include "backend/util/json.hpp"
#include "backend/util/log.hpp"
#include "backend/util/resources.hpp"
#include "backend/ws/ws_endpoint.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// How often shutdown() looks whether the last connection and task have ended.
constexpr auto SHUTDOWN_POLL = 20ms;

LogChannel& main_log() {
    static LogChannel log("backend.main");
    return log;
}

// ---- Route groups, in mount order. A group whose mount function is still missing has not been
// built yet and adds no routes.
using MountRoutes = void (*)(App&);
struct RouteGroup {
    std::string_view name;
    MountRoutes mount;
};

void mount_application_routes(App& app);
void mount_live_channels(App& app);

constexpr RouteGroup ROUTE_GROUPS[] = {
    {"settings (/settings)", mount_settings_routes},
    {"sessions (/sessions)", mount_sessions_routes},
    {"runs (/sessions/{session_id}/run, streams, branches, follow-ups)", mount_runs_routes},
    {"documents, export, reports, audit (/sessions/{session_id}/documents, ...)", mount_documents_routes},
    {"insights (personality profiles, reworded results)", mount_insights_routes},
    {"presets (/presets)", mount_presets_routes},
    {"diagnostics (debug log)", mount_debug_routes},
    {"privacy (/privacy)", mount_privacy_routes},
    {"privacy under /sessions", mount_session_privacy_routes},
    {"system (/system)", mount_system_routes},
    {"pricing (/pricing)", mount_pricing_routes},
    {"support (/support)", mount_support_routes},
};

// The application-level routes, registered after the route groups.
constexpr RouteGroup APPLICATION_ROUTES[] = {
    {"health and version (/health, /version)", mount_application_routes},
    {"update summary (/version/latest)", mount_update_routes},
    {"pairing (/auth/bootstrap, /auth/pair-info, /auth/pair-qr)", mount_pairing_routes},
    {"live channels (WebSocket /ws/{session_id}/{channel})", mount_live_channels},
    {"API description (/openapi.json, /docs)", mount_api_description_routes},
};

void mount_all(App& app, const auto& groups) {
    for (const auto& group : groups)
        if (group.mount != nullptr) group.mount(app);
}

// Live channels apply the same loopback test as the token gate (peer, Host and Origin), so a web page
// in the user's browser cannot subscribe to a session's events.
void mount_live_channels(App& app) {
    app.router().websocket(LIVE_CHANNEL_PATH, make_live_channel_endpoint(*app.state().broker,
                                                                         {auth::peer_is_loopback, auth::verify_ws_token}));
}

void mount_application_routes(App& app) {
    app.router().get("/health", [](HttpRequest&) -> awaitable<HttpResponse> {
        co_return json_response(json{{"status", "ok"}, {"version", APP_VERSION}});
    });
    app.router().get("/version", [](HttpRequest&) -> awaitable<HttpResponse> {
        co_return json_response(json{{"backend", APP_VERSION}});
    });
}

// The outbound HTTP client's channel ("net") stays at WARNING or above: its per-transfer lines are
// noise even when the program's own channels run at DEBUG.
void hold_http_client_channel_at_warning() {
    LogChannel created("net");
    if (auto logger = spdlog::get("net"); logger && logger->level() < spdlog::level::warn)
        logger->set_level(spdlog::level::warn);
}

// ---- Request layers

void strip_prefix(std::string& path) {
    path = path.size() > 4 ? path.substr(4) : std::string(1, '/');
}

// /api/... and /api lose the prefix, so the front end may call every route with or without it.
awaitable<HttpResponse> api_prefix_layer(HttpRequest& request, Next next) {
    if (request.path == "/api" || request.path.starts_with("/api/")) {
        strip_prefix(request.path);
        if (request.raw_path.starts_with("/api")) strip_prefix(request.raw_path);
    }
    co_return co_await next(request);
}

// A browser navigating to a page of the front end gets index.html; its router takes over from there.
awaitable<HttpResponse> page_fallback_layer(HttpRequest& request, Next next) {
    if (request.method == "GET" && request.headers.value("Accept").find("text/html") != std::string::npos &&
        is_frontend_page_path(request.path)) {
        request.path = "/";
        request.raw_path = "/";
    }
    co_return co_await next(request);
}

bool is_public_path(std::string_view path) {
    return std::find(std::begin(auth::PUBLIC_PATHS), std::end(auth::PUBLIC_PATHS), path) !=
           std::end(auth::PUBLIC_PATHS);
}

Middleware token_gate_layer(const Router& router) {
    return [&router](HttpRequest& request, Next next) -> awaitable<HttpResponse> {
        // Front-end files hold no data, so a paired phone can load the page before it has the token.
        bool open = request.method == "OPTIONS" || is_public_path(request.path) ||
                    auth::peer_is_loopback(request) || router.serves_static_file(request);
        auto provided = request.header("X-App-Token");
        if (open || auth::verify(provided)) co_return co_await next(request);
        std::string_view reason = (!provided || provided->empty()) ? "no header" : "wrong token";
        main_log().warning("REST auth rejected: path={} peer={} reason={}", request.path,
                           request.peer_host.empty() ? "?" : request.peer_host, reason);
        co_return error_response(401, TOKEN_REQUIRED_DETAIL);
    };
}

constexpr std::string_view CORS_METHODS = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

bool is_dev_origin(std::string_view origin) {
    return std::find(std::begin(auth::DEV_ORIGINS), std::end(auth::DEV_ORIGINS), origin) !=
           std::end(auth::DEV_ORIGINS);
}

// Cross-origin rules for the front end's development and preview servers: any method, any request
// header, no credentials.
awaitable<HttpResponse> cors_layer(HttpRequest& request, Next next) {
    auto origin_header = request.header("Origin");
    if (!origin_header) co_return co_await next(request);
    std::string origin(*origin_header);
    bool allowed = is_dev_origin(origin);
    if (request.method == "OPTIONS" && request.headers.has("Access-Control-Request-Method")) {
        if (!allowed) co_return error_response(400, "Disallowed CORS origin");
        HttpResponse r = text_response("OK", "text/plain; charset=utf-8");
        r.headers.set("Access-Control-Allow-Origin", origin);
        r.headers.set("Access-Control-Allow-Methods", CORS_METHODS);
        r.headers.set("Access-Control-Max-Age", "600");
        if (auto requested = request.header("Access-Control-Request-Headers"))
            r.headers.set("Access-Control-Allow-Headers", *requested);
        r.headers.add("Vary", "Origin");
        co_return r;
    }
    HttpResponse r = co_await next(request);
    if (allowed) {
        r.headers.set("Access-Control-Allow-Origin", origin);
        r.headers.add("Vary", "Origin");
    }
    co_return r;
}

// Storage errors that a handler let escape. A record the request named that is not there, or an id
// that cannot name one, is the caller's fault: 404. Only faults of this machine (a disk that refuses,
// a file that cannot be decoded) stay 500s for the generic answer.
std::optional<HttpResponse> map_storage_error(const std::exception& e) {
    if (dynamic_cast<const RecordNotFound*>(&e) != nullptr) return error_response(404, "Not found");
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
        fs_error != nullptr && fs_error->code() == std::errc::filename_too_long) {
        return error_response(404, "Not found");
    }
    return std::nullopt;
}

void install_request_layers(App& app) {
    app.server().add_error_mapper(map_storage_error);
    app.server().use(api_prefix_layer);
    app.server().use(page_fallback_layer);
    app.server().use(token_gate_layer(app.router()));
    app.server().use(cors_layer);
}

// ---- Front-end mount

std::vector<fs::path> frontend_candidates(const AppOptions& options) {
    if (options.frontend_dist) {
        if (options.frontend_dist->empty()) return {};
        return {*options.frontend_dist};
    }
    std::vector<fs::path> candidates;
    if (auto configured = env_nonempty("QUORVANE_FRONTEND_DIST")) candidates.push_back(expand_user(*configured));
    candidates.push_back(resource_dir() / "frontend");
    return candidates;
}

std::optional<fs::path> find_frontend(const AppOptions& options) {
    for (const auto& folder : frontend_candidates(options)) {
        std::error_code ec;
        if (fs::is_regular_file(folder / "index.html", ec)) return folder;
    }
    return std::nullopt;
}

bool is_page_id_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

}  // namespace

AppOptions options_from_environment() {
    AppOptions options;
    options.host = env_or("QUORVANE_HOST", "0.0.0.0");
    if (const auto raw = env_get("QUORVANE_PORT")) {
        std::string_view text(*raw);
        unsigned int port = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535)
            throw EnvironmentError(fmt::format("QUORVANE_PORT must be a decimal integer, got '{}'", text));
        options.port = static_cast<unsigned short>(port);
    }
    return options;
}

bool is_frontend_page_path(std::string_view path) {
    static constexpr std::string_view EXACT[] = {"/", "/sessions", "/settings", "/onboarding", "/sessions/new"};
    if (std::find(std::begin(EXACT), std::end(EXACT), path) != std::end(EXACT)) return true;
    if (path == "/m" || path.starts_with("/m/")) return true;
    if (path == "/sessions/cost-preview" || path == "/sessions/search") return false;
    constexpr std::string_view SESSIONS = "/sessions/";
    if (!path.starts_with(SESSIONS)) return false;
    std::string_view id = path.substr(SESSIONS.size());
    return !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), is_page_id_char);
}

App::App(asio::io_context& ioc, AppOptions options)
    : ioc_(ioc), options_(std::move(options)), server_(ioc), tasks_(ioc.get_executor(), "backend.main") {}

App::~App() = default;

void App::start() {
    server_.listen(options_.host, options_.port);
    // Links to the front end (pairing, push messages) point at this server once it serves the pages.
    runtime::set_served_frontend_port(frontend_root_ ? server_.port() : 0);
    runtime::start_host_name_lookup();
    tasks_.spawn(on_startup(), "start-up");
}

void App::stop() {
    server_.stop();
    tasks_.cancel_all();
    if (state_.runner) {
        // Runs cut off here resume from their files on the next start, like runs the user stopped.
        pause_running_sessions(*state_.runner, *state_.store);
        state_.runner->cancel_all();
    }
}

bool App::idle() const {
    return server_.active_tasks() == 0 && tasks_.size() == 0 && (!state_.runner || state_.runner->running_count() == 0);
}

void App::shutdown(std::chrono::milliseconds grace) {
    stop();
    asio::co_spawn(
        ioc_,
        [this, grace]() -> awaitable<void> {
            auto deadline = std::chrono::steady_clock::now() + grace;
            asio::steady_timer tick(ioc_);
            while (!idle() && std::chrono::steady_clock::now() < deadline) {
                tick.expires_after(SHUTDOWN_POLL);
                co_await tick.async_wait(asio::use_awaitable);
            }
            ioc_.stop();
        },
        asio::detached);
}

awaitable<void> App::on_startup() {
    if (startup_.print_banner) startup_.print_banner(*this);
    if (startup_.key_health_summary) tasks_.spawn(startup_.key_health_summary(*this), "key health summary");
    if (startup_.fetch_update_manifest) tasks_.spawn(startup_.fetch_update_manifest(*this), "update manifest");
    if (startup_.update_refresh_loop) tasks_.spawn(startup_.update_refresh_loop(*this), "update refresh loop");
    if (startup_.backfill_short_ids) {
        std::string line;
        try {
            int assigned = startup_.backfill_short_ids(*this);
            if (assigned > 0) line = fmt::format("  ✨  Assigned short_ids to {} legacy session(s)\n\n", assigned);
        } catch (const std::exception& e) {
            line = fmt::format("  ⚠  short_id backfill failed: {}\n\n", e.what());
        }
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    co_return;
}

std::unique_ptr<App> create_app(asio::io_context& ioc, AppOptions options) {
    configure_logging(parse_log_level(env_or("QUORVANE_LOG_LEVEL", "INFO")),
                      options.log_file.value_or(runtime::backend_log_path()));
    hold_http_client_channel_at_warning();
    auth::initialize(options.token_file.value_or(auth::default_token_file()));

    auto app = std::make_unique<App>(ioc, std::move(options));
    install_request_layers(*app);

    AppState& state = app->state();
    state.data_dir = app->options().data_dir.value_or(default_icloud_dir());
    state.broker = std::make_unique<WebSocketBroker>(ioc.get_executor());
    state.store = std::make_unique<Persistence>(state.data_dir);
    state.pubmed_throttle = std::make_shared<PubMedThrottle>();
    RunnerHooks runner_hooks = make_runner_panel_hooks(app->options().data_dir);
    add_outreach_hooks(runner_hooks, *state.store, app->options().data_dir);
    state.runner = std::make_shared<OrchestratorRunner>(
        ioc.get_executor(), *state.broker, *state.store,
        RunnerSettings{.config_data_dir = app->options().data_dir,
                       .log_file = app->options().log_file.value_or(runtime::backend_log_path()),
                       .hooks = std::move(runner_hooks),
                       .launcher = make_engine_launcher(*state.store, *state.broker,
                                                        EngineLauncherOptions{.pubmed_throttle = state.pubmed_throttle,
                                                                              .turn_notifier = pushover_turn_notifier()})});

    mount_all(*app, ROUTE_GROUPS);
    mount_all(*app, APPLICATION_ROUTES);

    // The front end goes last, so that every route wins over a file of the same name.
    app->frontend_root_ = find_frontend(app->options());
    if (app->frontend_root_) {
        app->router().mount_static(std::make_shared<StaticFiles>(*app->frontend_root_));
        main_log().info("Mounted built frontend at /: {}", app->frontend_root_->string());
    } else {
        main_log().info("No built frontend found — API-only mode (dev mode with Vite on port 5173 is expected).");
    }
    return app;
}

}  // namespace qv
