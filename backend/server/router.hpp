// Routes: methods and path patterns such as /sessions/{session_id}/streams/{stream_id}, tried in the
// order they were registered, each with its own body limit; WebSocket routes; and, last, an optional
// static mount for everything no route claims.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/server/http.hpp"
#include "backend/server/static_files.hpp"
#include "backend/server/websocket.hpp"

namespace qv {

// Largest request body a route accepts unless it says otherwise; above it the answer is 413.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 1024 * 1024;

using HttpHandler = std::function<awaitable<HttpResponse>(HttpRequest&)>;

struct RouteOptions {
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    // The 413 detail for a body over the limit; empty: "Request body too large".
    std::string too_large_detail;
};

// A compiled path pattern. Literal segments match themselves; "{name}" matches one non-empty segment;
// a last "{name:path}" matches the non-empty rest, slashes included. Matching runs on the decoded path.
class PathPattern {
public:
    // Throws std::invalid_argument on a malformed pattern (no leading '/', an unclosed brace).
    explicit PathPattern(std::string_view pattern);

    // True when the path matches; the parameters are then appended to `params`.
    bool match(std::string_view path, Params& params) const;
    const std::string& text() const { return text_; }

private:
    struct Segment {
        std::string text;  // literal text, or the parameter name
        bool is_param = false;
        bool is_rest = false;
    };
    std::string text_;
    std::vector<Segment> segments_;
};

class Router {
public:
    // Registers a route for one method (upper case). HEAD requests are served by GET routes.
    void add(std::string_view method, std::string_view pattern, HttpHandler handler, RouteOptions options = {});
    void get(std::string_view pattern, HttpHandler handler, RouteOptions options = {});
    void post(std::string_view pattern, HttpHandler handler, RouteOptions options = {});
    void put(std::string_view pattern, HttpHandler handler, RouteOptions options = {});
    void patch(std::string_view pattern, HttpHandler handler, RouteOptions options = {});
    void del(std::string_view pattern, HttpHandler handler, RouteOptions options = {});

    // Every registered HTTP route as (method, pattern text), in registration order (route listings and
    // whole-API tests).
    std::vector<std::pair<std::string, std::string>> routes() const;

    // Registers a WebSocket endpoint.
    void websocket(std::string_view pattern, WebSocketHandler handler);

    // Serves a folder for every GET or HEAD that no route claims. Mount it after every route.
    void mount_static(std::shared_ptr<const StaticFiles> files);
    const StaticFiles* static_files() const { return static_.get(); }

    // True when the request would be answered from the static mount: a GET or HEAD whose path no
    // route claims (whatever its method) and that names a file there.
    bool serves_static_file(const HttpRequest& request) const;

    // Routes the request: the first route whose pattern and method match reads the body with its
    // limit and handles it; a path that routes know but not with this method gets 405 with Allow;
    // then the static mount; else 404. Errors thrown by the handler propagate.
    awaitable<HttpResponse> dispatch(HttpRequest& request) const;

    // The WebSocket endpoint for the path, with its parameters filled in, or nullptr.
    const WebSocketHandler* match_websocket(RequestHead& head) const;

private:
    struct Route {
        std::string method;
        PathPattern pattern;
        HttpHandler handler;
        RouteOptions options;
    };
    struct WsRoute {
        PathPattern pattern;
        WebSocketHandler handler;
    };
    bool any_route_claims(std::string_view path) const;

    std::vector<Route> routes_;
    std::vector<WsRoute> ws_routes_;
    std::shared_ptr<const StaticFiles> static_;
};

}  // namespace qv
