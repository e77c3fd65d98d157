// Tests of the application as a whole, in-process on a real socket: the request layers (API prefix,
// page fallback, token gate, cross-origin rules), the application routes, the front-end mount, and
// the loopback test as a WebSocket endpoint uses it.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <string>

#include "backend/auth.hpp"
#include "backend/main.hpp"
#include "backend/util/log.hpp"
#include "tests/support/app_harness.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

using test::AppHarness;
using test::HarnessOptions;
using test::HeaderList;

// A gated route and a WebSocket endpoint that checks callers the way live channels do.
void add_probes(App& app) {
    // A plain GET route, used to see whether the token gate lets a request through.
    app.router().get("/probe", [](HttpRequest&) -> awaitable<HttpResponse> { co_return json_response(json{{"ok", true}}); });
    app.router().websocket("/ws-probe", [](WebSocketConnection& ws) -> awaitable<void> {
        // Loopback peers pass without a token, and everyone else must supply one. The check runs
        // before accept, so a refused caller only sees a close with the policy-violation code.
        if (!auth::peer_is_loopback(ws.request()) && !auth::verify_ws_token(ws)) {
            co_await ws.close(WS_CLOSE_POLICY_VIOLATION, "Missing or invalid token query parameter");
            co_return;
        }
        co_await ws.accept();
        co_await ws.send_text("ok");
    });
}

// with_frontend is on only for tests that need the harness's index page and assets.
HarnessOptions with_probes(bool with_frontend = false) {
    HarnessOptions options;
    options.with_frontend = with_frontend;
    options.before_start = add_probes;
    return options;
}

// A browser-navigation Accept header. The page fallback serves index only to requests that accept
// HTML, as the JSON case in BrowserNavigationToPagePathsGetsIndex shows.
HeaderList html() { return {{"Accept", "text/html,application/xhtml+xml"}}; }

// Passing size() - 1 leaves the last zeroed byte as a terminator, even if gethostname truncates
// without writing one.
std::string machine_name() {
    std::array<char, 256> name{};
    ::gethostname(name.data(), name.size() - 1);
    return name.data();
}

// Health is answered the same with and without the /api prefix, and with and without LAN headers,
// so it sits outside the token gate.
TEST(AppRoutes, HealthAndVersionAnswerTheSameWithAndWithoutPrefixAndToken) {
    AppHarness h;
    for (const char* target : {"/health", "/api/health"}) {
        for (const auto& headers : {HeaderList{}, AppHarness::lan()}) {
            auto r = h.get(target, headers);
            EXPECT_EQ(r.status, 200) << target;
            EXPECT_EQ(r.json, (json{{"status", "ok"}, {"version", APP_VERSION}})) << target;
        }
    }
    EXPECT_EQ(h.get("/api/version", AppHarness::lan()).json, (json{{"backend", APP_VERSION}}));
}

// With a front end mounted, "/api" and "/api/" are treated like "/" and serve index, while
// "/api/probe" reaches the route.
TEST(AppRoutes, ApiAloneIsRoutedAsRoot) {
    AppHarness h(with_probes(true));
    for (const char* target : {"/api", "/api/", "/"}) {
        auto r = h.get(target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, "<html>index</html>") << target;
    }
    EXPECT_EQ(h.get("/api/probe").json, (json{{"ok", true}}));
    // Only the prefix itself is stripped.
    EXPECT_EQ(h.get("/apiprobe").status, 404);
}

TEST(AppRoutes, ApiOnlyModeAnswers404OnRoot) {
    // A front-end folder without index.html does not count.
    auto empty = std::filesystem::temp_directory_path() / ("qv-no-index-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty);
    HarnessOptions options;
    options.adjust_options = [&](AppOptions& o) { o.frontend_dist = empty; };
    {
        AppHarness h(options);
        EXPECT_FALSE(h.app().frontend_root());
        EXPECT_EQ(h.get("/").status, 404);
        EXPECT_EQ(h.get("/", html()).status, 404);
    }
    std::filesystem::remove_all(empty);
}

TEST(TokenGate, LoopbackNeedsPeerNoProxyHeadersLoopbackHostAndOrigin) {
    AppHarness h(with_probes());
    const std::string port = std::to_string(h.port());
    const std::string token = h.token();
    struct Case {
        const char* name;
        HeaderList headers;
        int status;
    };
    // A proxy header fails without the token, even one naming only loopback. So does a Host other
    // than localhost or a loopback literal, and any Origin that is opaque, non-loopback or carries
    // a path. A matching X-App-Token overrides each of these. The machine-name row switches to
    // evil.example when the host is literally "localhost", because that name would pass.
    const Case cases[] = {
        {"plain loopback", {}, 200},
        {"forwarded for a LAN address", AppHarness::lan(), 401},
        {"forwarded for a LAN address, with token", AppHarness::lan({{"X-App-Token", token}}), 200},
        {"forwarded for a LAN address, wrong token", AppHarness::lan({{"X-App-Token", token + "x"}}), 401},
        {"forwarded chain with a LAN hop", {{"X-Forwarded-For", "127.0.0.1, 192.168.1.50"}}, 401},
        // A proxy on this machine names itself as the caller: still a proxied caller.
        {"forwarded chain of loopback", {{"X-Forwarded-For", "127.0.0.1, ::1"}}, 401},
        {"Forwarded for a LAN address", {{"Forwarded", "for=192.168.1.50"}}, 401},
        {"Forwarded for loopback", {{"Forwarded", "for=127.0.0.1;proto=http"}}, 401},
        {"X-Real-IP", {{"X-Real-IP", "192.168.1.50"}}, 401},
        {"X-Real-IP, with token", {{"X-Real-IP", "192.168.1.50"}, {"X-App-Token", token}}, 200},
        {"foreign Host", {{"Host", "evil.example"}}, 401},
        {"foreign Host with port", {{"Host", "evil.example:" + port}}, 401},
        {"foreign Host, with token", {{"Host", "evil.example"}, {"X-App-Token", token}}, 200},
        {"LAN address Host", {{"Host", "192.168.1.50:" + port}}, 401},
        {"machine name Host", {{"Host", machine_name() == "localhost" ? "evil.example" : machine_name()}}, 401},
        {"localhost Host", {{"Host", "localhost:" + port}}, 200},
        {"IPv6 loopback Host", {{"Host", "[::1]:" + port}}, 200},
        {"foreign Origin", {{"Origin", "http://evil.example"}}, 401},
        {"foreign Origin, with token", {{"Origin", "http://evil.example"}, {"X-App-Token", token}}, 200},
        {"LAN address Origin", {{"Origin", "http://192.168.1.50:" + port}}, 401},
        {"opaque Origin", {{"Origin", "null"}}, 401},
        {"own Origin", {{"Origin", "http://127.0.0.1:" + port}}, 200},
        {"loopback Origin on another port", {{"Origin", "http://127.0.0.1:1"}}, 200},
        {"secure localhost Origin", {{"Origin", "https://localhost"}}, 200},
        {"loopback Origin with a path", {{"Origin", "http://localhost/x"}}, 401},
        {"development Origin", {{"Origin", "http://localhost:5173"}}, 200},
    };
    for (const auto& c : cases) {
        auto r = h.get("/api/probe", c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        // The rejection body is checked only for the refused cases.
        if (c.status == 401) {
            EXPECT_EQ(r.json, (json{{"detail", TOKEN_REQUIRED_DETAIL}})) << c.name;
        }
    }
}

TEST(TokenGate, RejectionIsLoggedWithPathPeerAndReason) {
    AppHarness h(with_probes());
    ::testing::internal::CaptureStderr();
    h.get("/probe", AppHarness::lan());
    h.get("/probe", AppHarness::lan({{"X-App-Token", "nope"}}));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING:backend.main:REST auth rejected: path=/probe peer=127.0.0.1 reason=no header"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("REST auth rejected: path=/probe peer=127.0.0.1 reason=wrong token"), std::string::npos);
}

TEST(TokenGate, OptionsPassesAndPreflightFollowsTheOriginList) {
    AppHarness h(with_probes());
    // LAN headers put the preflight under the gate. The development origin is allowed, so the
    // origin and the requested headers are echoed back with no credentials header.
    HeaderList preflight = AppHarness::lan({{"Origin", "http://localhost:5173"},
                                            {"Access-Control-Request-Method", "POST"},
                                            {"Access-Control-Request-Headers", "x-app-token,content-type"}});
    auto ok = h.request("OPTIONS", "/probe", {}, preflight);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "x-app-token,content-type");
    EXPECT_FALSE(ok.header("Access-Control-Allow-Credentials"));
    // A preflight from a disallowed origin gets 400 with its own detail, not the token-gate 401.
    auto foreign = h.request("OPTIONS", "/probe", {},
                             AppHarness::lan({{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}}));
    EXPECT_EQ(foreign.status, 400);
    EXPECT_EQ(foreign.json, (json{{"detail", "Disallowed CORS origin"}}));
    // A plain OPTIONS passes the gate and reaches routing.
    EXPECT_EQ(h.request("OPTIONS", "/probe", {}, AppHarness::lan()).status, 405);
    // Answers to a development origin carry the header.
    auto simple = h.get("/probe", {{"Origin", "http://127.0.0.1:5173"}});
    EXPECT_EQ(simple.header("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
}

// Existing front-end files pass without a token for GET and HEAD, and page paths with an HTML
// Accept get index. A missing file, a POST to an asset, or a route still hits the gate and gets
// 401.
TEST(TokenGate, FrontEndFilesPassWithoutTokenButRoutesDoNot) {
    AppHarness h(with_probes(true));
    const HeaderList lan = AppHarness::lan();
    EXPECT_EQ(h.get("/assets/app.js", lan).status, 200);
    EXPECT_EQ(h.get("/assets/app.js", lan).header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(h.request("HEAD", "/assets/app.js", {}, lan).status, 200);
    EXPECT_EQ(h.get("/sessions", AppHarness::lan(html())).body, "<html>index</html>");
    EXPECT_EQ(h.get("/?pair=abc", AppHarness::lan(html())).status, 200);
    EXPECT_EQ(h.get("/probe", lan).status, 401);
    EXPECT_EQ(h.get("/missing.js", lan).status, 401);
    EXPECT_EQ(h.request("POST", "/assets/app.js", "{}", lan).status, 401);
}

// Front-end files may load only from their own origin and are never sniffed into another type; REST
// answers are not pages and carry no page policy.
TEST(FrontendFiles, CarrySelfOnlyPolicyAndNoSniff) {
    // Covers index, a static asset and a fallback page, and each must carry the self-only policy.
    AppHarness h(with_probes(true));
    for (const char* target : {"/", "/assets/app.js", "/sessions"}) {
        auto r = h.get(target, html());
        ASSERT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << target;
        const std::string policy = r.header("Content-Security-Policy").value_or("");
        EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << target;
        EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << target;
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << target;
        // No "http" anywhere in the policy means no external origin is allowed to load anything.
        EXPECT_EQ(policy.find("http"), std::string::npos) << target;
    }
    // A REST answer carries no page policy.
    EXPECT_FALSE(h.get("/probe").header("Content-Security-Policy"));
}

TEST(FrontendFallback, BrowserNavigationToPagePathsGetsIndex) {
    AppHarness h(with_probes(true));
    // A 32-character id still counts as a page path, and 33 characters does not, as the cases
    // below check.
    const std::string id32(32, 'A');
    struct Case {
        std::string target;
        HeaderList headers;
        bool index;
    };
    const Case cases[] = {
        {"/sessions", html(), true},
        {"/sessions/new", html(), true},
        {"/settings", html(), true},
        {"/m/sessions/x", html(), true},
        {"/sessions/" + id32, html(), true},
        {"/sessions/" + id32 + "A", html(), false},
        {"/sessions/cost-preview", html(), false},
        {"/sessions/search?q=a", html(), false},
        {"/sessions", {{"Accept", "application/json"}}, false},
        {"/sessions/" + id32 + "/export/markdown", html(), false},
    };
    for (const auto& c : cases) {
        auto r = h.get(c.target, c.headers);
        EXPECT_EQ(r.body == "<html>index</html>", c.index) << c.target;
    }
}

TEST(FrontendFallback, PagePathRules) {
    struct Case {
        std::string path;
        bool page;
    };
    // Known roots count as pages, as does /m with anything after it. A single /sessions segment of
    // letters, digits, "_" and "-" counts too. A dot, an extra slash, an empty segment, the names
    // cost-preview and search, and /mx do not.
    const Case cases[] = {
        {"/", true},          {"/sessions", true},        {"/settings", true},
        {"/onboarding", true}, {"/sessions/new", true},   {"/m", true},
        {"/m/", true},        {"/m/a/b", true},           {"/mx", false},
        {"/sessions/cost-preview", false},                {"/sessions/a_b-C9", true},
        {"/sessions/search", false},
        {"/sessions/", false}, {"/sessions/a.b", false},  {"/sessions/a/b", false},
        {"/sessions/" + std::string(32, 'z'), true},      {"/sessions/" + std::string(33, 'z'), false},
        {"/health", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_frontend_page_path(c.path), c.page) << c.path;
}

TEST(WebSocketAuth, LoopbackPassesLanNeedsTheTokenQueryParameter) {
    AppHarness h(with_probes());
    // A plain loopback caller gets "ok" without any token.
    EXPECT_EQ(h.websocket("/ws-probe")->read_text(), "ok");
    EXPECT_EQ(h.websocket("/ws-probe?token=" + h.token(), AppHarness::lan())->read_text(), "ok");
    for (const std::string target : {"/ws-probe", "/ws-probe?token=wrong"}) {
        auto ws = h.websocket(target, AppHarness::lan());
        EXPECT_EQ(ws->read_text(), std::nullopt) << target;
        // 1008 is the WebSocket policy-violation close code that the probe sends.
        EXPECT_EQ(ws->close_code(), 1008) << target;
        EXPECT_EQ(ws->close_reason(), "Missing or invalid token query parameter") << target;
    }
    // The same loopback test as REST: proxy headers, a foreign Host or Origin need the token.
    const HeaderList not_local[] = {{{"Forwarded", "for=192.168.1.50"}},
                                    {{"X-Real-IP", "192.168.1.50"}},
                                    {{"Host", "192.168.1.50:" + std::to_string(h.port())}},
                                    {{"Origin", "http://192.168.1.50"}}};
    // Each of these headers alone makes the caller non-local: it is refused without the token and
    // accepted with it.
    for (const HeaderList& headers : not_local) {
        auto refused = h.websocket("/ws-probe", headers);
        EXPECT_EQ(refused->read_text(), std::nullopt) << headers.front().first;
        EXPECT_EQ(refused->close_code(), 1008) << headers.front().first;
        EXPECT_EQ(h.websocket("/ws-probe?token=" + h.token(), headers)->read_text(), "ok") << headers.front().first;
    }
}

TEST(AppLogging, LevelFromEnvironmentButTheHttpClientChannelStaysAtWarning) {
    // The harness reads the level at startup, so it is set before the harness is built.
    qv::set_env("QUORVANE_LOG_LEVEL", "debug");
    {
        AppHarness h;
        EXPECT_EQ(spdlog::get("backend.main")->level(), spdlog::level::debug);
        EXPECT_EQ(spdlog::get("net")->level(), spdlog::level::warn);
    }
    // Restores the environment and the global level so later tests log at info.
    qv::set_env("QUORVANE_LOG_LEVEL", std::nullopt);
    set_log_level(LogLevel::info);
}

TEST(AppOptionsFromEnvironment, PortMustBeDecimal) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<unsigned short> port;
    };
    // When unset, the port defaults to 8000, and 0 is accepted. Non-digits, an empty value, a
    // sign, or anything above 65535, such as 70000, throws EnvironmentError.
    const Case cases[] = {{nullptr, 8000}, {"8123", 8123}, {"0", 0},           {"abc", std::nullopt},
                          {"80x", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {"70000", std::nullopt}};
    for (const auto& c : cases) {
        if (c.value)
            qv::set_env("QUORVANE_PORT", c.value);
        else
            qv::set_env("QUORVANE_PORT", std::nullopt);
        if (c.port) {
            EXPECT_EQ(options_from_environment().port, *c.port) << (c.value ? c.value : "unset");
        } else {
            // c.value is non-null in every throwing case, so it is safe to stream.
            EXPECT_THROW(options_from_environment(), EnvironmentError) << c.value;
        }
    }
    qv::set_env("QUORVANE_PORT", std::nullopt);
    qv::set_env("QUORVANE_HOST", "127.0.0.1");
    EXPECT_EQ(options_from_environment().host, "127.0.0.1");
    qv::set_env("QUORVANE_HOST", std::nullopt);
    // With QUORVANE_HOST unset, the host falls back to listening on all interfaces.
    EXPECT_EQ(options_from_environment().host, "0.0.0.0");
}

}  // namespace
}  // namespace qv
