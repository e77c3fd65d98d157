// Tests of the HTTP/WebSocket server on a real socket: routing, body limits, error mapping, streams,
// request layers, WebSockets; and of path patterns, target decoding and static files without one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "backend/server/server.hpp"
#include "backend/server/static_files.hpp"
#include "backend/util/log.hpp"
#include "tests/support/test_client.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::http_request;
using test::WsClient;

TEST(PathPattern, MatchesLiteralsParametersAndRest) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
        std::vector<std::pair<std::string, std::string>> params;
    };
    const Case cases[] = {
        {"/", "/", true, {}},
        {"/", "/x", false, {}},
        {"/sessions", "/sessions", true, {}},
        {"/sessions", "/sessions/", false, {}},
        {"/sessions/{session_id}", "/sessions/abc", true, {{"session_id", "abc"}}},
        {"/sessions/{session_id}", "/sessions/", false, {}},
        {"/sessions/{session_id}", "/sessions/a/b", false, {}},
        {"/sessions/{session_id}/streams/{stream_id}", "/sessions/S1/streams/main", true,
         {{"session_id", "S1"}, {"stream_id", "main"}}},
        {"/sessions/{session_id}/streams/{stream_id}", "/sessions/S1/streams", false, {}},
        {"/files/{rest:path}", "/files/a/b.txt", true, {{"rest", "a/b.txt"}}},
        {"/files/{rest:path}", "/files/", false, {}},
    };
    for (const auto& c : cases) {
        Params params;
        EXPECT_EQ(PathPattern(c.pattern).match(c.path, params), c.matches) << c.pattern << " vs " << c.path;
        if (c.matches) {
            EXPECT_EQ(params.pairs(), c.params) << c.pattern;
        }
    }
    EXPECT_THROW(PathPattern("no-slash"), std::invalid_argument);
    EXPECT_THROW(PathPattern("/{open"), std::invalid_argument);
}

TEST(RequestTarget, DecodesPathAndQuery) {
    RequestHead head;
    parse_target("/a%20b/c%2Fd?x=1&y=two+words&flag&x=%E2%9C%93&bad=%zz", head);
    EXPECT_EQ(head.path, "/a b/c/d");
    EXPECT_EQ(head.raw_path, "/a%20b/c%2Fd");
    EXPECT_EQ(head.query.all("x"), (std::vector<std::string>{"1", "\xE2\x9C\x93"}));
    EXPECT_EQ(head.query_param("y"), "two words");
    EXPECT_EQ(head.query_param("flag"), "");
    EXPECT_EQ(head.query_param("bad"), "%zz");
    EXPECT_FALSE(head.query_param("missing"));
    EXPECT_THROW(parse_target("http://example.com/x", head), ApiError);
}

TEST(StaticFiles, ResolvesInsideTheFolderOnly) {
    fs::path base = fs::temp_directory_path() / ("qv-static-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "dist" / "assets");
    std::ofstream(base / "dist" / "index.html") << "<html/>";
    std::ofstream(base / "dist" / "assets" / "app.js") << "x";
    std::ofstream(base / "secret.txt") << "secret";
    fs::create_symlink(base / "secret.txt", base / "dist" / "leak.txt");
    StaticFiles files(base / "dist");

    struct Case {
        const char* path;
        std::optional<fs::path> file;  // relative to dist
    };
    const Case cases[] = {
        {"/", "index.html"},
        {"/assets", "assets/index.html"},  // a folder without index.html serves nothing
        {"/assets/app.js", "assets/app.js"},
        {"//assets/./app.js", "assets/app.js"},
        {"/../secret.txt", std::nullopt},
        {"/assets/../index.html", std::nullopt},
        {"/leak.txt", std::nullopt},
        {"/missing.js", std::nullopt},
        {"/assets\\..\\..\\secret.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = files.resolve(c.path);
        bool expected = c.file && fs::exists(base / "dist" / *c.file);
        EXPECT_EQ(found.has_value(), expected) << c.path;
        if (found && expected) {
            EXPECT_EQ(*found, fs::canonical(base / "dist" / *c.file)) << c.path;
        }
    }
    EXPECT_EQ(media_type_for("a/b/app.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(media_type_for("x.woff2"), "font/woff2");
    EXPECT_EQ(media_type_for("x.unknown"), "application/octet-stream");
    fs::remove_all(base);
}

// A server with a few test routes and two request layers, running on its own loop thread.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_log_level(LogLevel::critical);
        auto& r = server_.router();
        r.get("/items/{item_id}/parts/{part_id}", [](HttpRequest& req) -> awaitable<HttpResponse> {
            co_return json_response(json{{"item", req.path_param("item_id")},
                                         {"part", req.path_param("part_id")},
                                         {"q", req.query_param("q").value_or("")}});
        });
        r.post("/echo", [](HttpRequest& req) -> awaitable<HttpResponse> { co_return json_response(req.json_body()); });
        r.post(
            "/small", [](HttpRequest& req) -> awaitable<HttpResponse> { co_return json_response(req.body.size()); },
            RouteOptions{.body_limit = 16});
        r.get("/boom", [](HttpRequest&) -> awaitable<HttpResponse> {
            throw std::runtime_error("handler failed");
            co_return empty_response();
        });
        r.get("/busy", [](HttpRequest&) -> awaitable<HttpResponse> {
            throw ApiError(409, "Stream main is running");
            co_return empty_response();
        });
        r.get("/stream", [](HttpRequest&) -> awaitable<HttpResponse> {
            co_return ndjson_response([](ResponseWriter& out) -> awaitable<void> {
                for (int i = 0; i < 3; ++i) {
                    json line;
                    line["n"] = i;
                    co_await out.write_json_line(line);
                }
            });
        });
        r.get("/layers", [](HttpRequest& req) -> awaitable<HttpResponse> {
            co_return json_response(req.headers.value("X-Trace"));
        });
        r.websocket("/ws/{name}", [](WebSocketConnection& ws) -> awaitable<void> {
            std::string name = ws.request().path_param("name");
            if (name == "refuse") {
                co_await ws.close(WS_CLOSE_POLICY_VIOLATION, "Not for you");
                co_return;
            }
            co_await ws.accept();
            co_await ws.send_text("hello " + name + " " + ws.request().query_param("q").value_or(""));
            while (auto message = co_await ws.receive()) co_await ws.send_text("echo " + *message);
        });
        // Outermost first: the first layer marks, the second may answer by itself.
        server_.use([](HttpRequest& req, Next next) -> awaitable<HttpResponse> {
            req.headers.set("X-Trace", "outer");
            co_return co_await next(req);
        });
        server_.use([](HttpRequest& req, Next next) -> awaitable<HttpResponse> {
            if (req.path == "/short-circuit") co_return error_response(418, req.headers.value("X-Trace"));
            req.headers.set("X-Trace", req.headers.value("X-Trace") + ",inner");
            co_return co_await next(req);
        });
        server_.listen("127.0.0.1", 0);
        loop_ = std::thread([this] { ioc_.run(); });
    }

    void TearDown() override {
        asio::post(ioc_, [this] { server_.stop(); });
        loop_.join();
    }

    test::HttpResult get(std::string_view target) { return http_request(server_.port(), "GET", target); }

    asio::io_context ioc_{1};
    HttpServer server_{ioc_};
    std::thread loop_;
};

TEST_F(ServerTest, RoutesWithPathParametersAndQuery) {
    auto r = get("/items/a%20b/parts/7?q=x+y");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, (json{{"item", "a b"}, {"part", "7"}, {"q", "x y"}}));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(ServerTest, UnknownPathIs404AndWrongMethodIs405) {
    auto missing = get("/nothing/here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json, (json{{"detail", "Not Found"}}));
    auto wrong = http_request(server_.port(), "DELETE", "/echo");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.header("Allow"), "POST");
    auto head = http_request(server_.port(), "HEAD", "/items/1/parts/2");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_NE(head.header("Content-Length").value_or("0"), "0");
}

TEST_F(ServerTest, BodiesAboveTheRouteLimitGet413AndTheServerGoesOn) {
    std::string big(DEFAULT_BODY_LIMIT + 1, ' ');
    EXPECT_EQ(http_request(server_.port(), "POST", "/echo", big).status, 413);
    std::string at_limit(DEFAULT_BODY_LIMIT - 2, ' ');
    at_limit = "{" + at_limit + "}";
    EXPECT_EQ(http_request(server_.port(), "POST", "/echo", at_limit).status, 200);
    EXPECT_EQ(http_request(server_.port(), "POST", "/small", std::string(17, 'x')).status, 413);
    EXPECT_EQ(http_request(server_.port(), "POST", "/small", std::string(16, 'x')).json, 16);
    // Chunked bodies have no announced length: the limit applies while reading.
    auto chunked = http_request(server_.port(), "POST", "/small", std::string(40, 'x'),
                                {{"Transfer-Encoding", "chunked"}});
    EXPECT_EQ(chunked.status, 413);
    EXPECT_EQ(get("/items/1/parts/2").status, 200);
}

TEST_F(ServerTest, JsonBodyErrorsAre400) {
    EXPECT_EQ(http_request(server_.port(), "POST", "/echo", R"({"a": [1, "ü"]})").json, (json{{"a", {1, "ü"}}}));
    EXPECT_EQ(http_request(server_.port(), "POST", "/echo", "").json, json::object());
    auto bad = http_request(server_.port(), "POST", "/echo", "{not json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json["detail"], "Request body is not valid JSON");
    auto list = http_request(server_.port(), "POST", "/echo", "[1]");
    EXPECT_EQ(list.status, 400);
    EXPECT_EQ(list.json["detail"], "Request body must be a JSON object");
}

TEST_F(ServerTest, HandlerErrorsMapToJsonAndTheServerKeepsServing) {
    auto boom = get("/boom");
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.json, (json{{"detail", "Internal Server Error"}}));
    auto busy = get("/busy");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.json, (json{{"detail", "Stream main is running"}}));
    EXPECT_EQ(get("/items/1/parts/2").status, 200);
}

TEST_F(ServerTest, StreamsNdjsonInChunks) {
    auto r = get("/stream");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
}

TEST_F(ServerTest, LayersRunOutermostFirstAndMayAnswerThemselves) {
    EXPECT_EQ(get("/layers").json, "outer,inner");
    auto shorted = get("/short-circuit");
    EXPECT_EQ(shorted.status, 418);
    EXPECT_EQ(shorted.json["detail"], "outer");
}

TEST_F(ServerTest, WebSocketEchoRefusalAndUnknownPath) {
    {
        WsClient ws(server_.port(), "/ws/alice?q=1");
        EXPECT_EQ(ws.read_text(), "hello alice 1");
        ws.send_text("ping");
        EXPECT_EQ(ws.read_text(), "echo ping");
        ws.close();
    }
    {
        WsClient refused(server_.port(), "/ws/refuse");
        EXPECT_EQ(refused.read_text(), std::nullopt);
        EXPECT_EQ(refused.close_code(), 1008);
        EXPECT_EQ(refused.close_reason(), "Not for you");
    }
    try {
        WsClient missing(server_.port(), "/nowhere");
        ADD_FAILURE() << "the upgrade to an unknown path was accepted";
    } catch (const test::WsHandshakeError& e) {
        EXPECT_EQ(e.status, 404);
    }
    EXPECT_EQ(get("/items/1/parts/2").status, 200);
}

// Sends `request` byte for byte on a fresh connection and returns everything the server sends until
// it closes the connection (or, as a safety net, stays silent for the client time-out).
std::string raw_exchange(unsigned short port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    timeval limit{static_cast<time_t>(test::CLIENT_TIMEOUT.count() / 1000), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST_F(ServerTest, AMalformedUpgradeGetsOneJsonAnswer) {
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        const char* name;
        std::string headers;
        const char* status_line;
        const char* detail;
    };
    const Case cases[] = {
        {"no key", version, "HTTP/1.1 400 ", "WebSocket upgrade without Sec-WebSocket-Key"},
        {"short key", "Sec-WebSocket-Key: abc\r\n" + version, "HTTP/1.1 400 ", "Malformed Sec-WebSocket-Key"},
        {"version 12", key + "Sec-WebSocket-Version: 12\r\n", "HTTP/1.1 426 ", "WebSocket version 13 required"},
        {"no version", key, "HTTP/1.1 426 ", "WebSocket version 13 required"},
    };
    for (const Case& c : cases) {
        const std::string answer = raw_exchange(
            server_.port(), "GET /ws/alice HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                            "Upgrade: websocket\r\n" + c.headers + "\r\n");
        EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << c.name << "\n" << answer;
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.name << "\n" << answer;
        const auto body = answer.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << c.name;
        EXPECT_EQ(json::parse(answer.substr(body + 4)), (json{{"detail", c.detail}})) << c.name;
    }
    // A well-formed upgrade still opens.
    WsClient ws(server_.port(), "/ws/alice");
    EXPECT_EQ(ws.read_text(), "hello alice ");
}

}  // namespace
}  // namespace qv
