// The HTTP and WebSocket server on one port: accepts connections on the loop, runs each plain request
// through the request layers and the router, hands upgrades to WebSocket routes, writes the access
// log. Beast stays inside server.cpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/net/asio.hpp"
#include "backend/server/http.hpp"
#include "backend/server/router.hpp"
#include "backend/util/errors.hpp"

namespace qv {

QV_DEFINE_ERROR(ServerError, Error);

// Hands a request to the next layer inward (the router after the last layer).
using Next = std::function<awaitable<HttpResponse>(HttpRequest&)>;
// A request layer: may change the request, answer by itself, or call next and change the answer.
using Middleware = std::function<awaitable<HttpResponse>(HttpRequest&, Next)>;
// Turns an exception a handler let escape into a response, or nothing to let the next mapper try.
using ErrorMapper = std::function<std::optional<HttpResponse>(const std::exception&)>;

class HttpServer {
public:
    explicit HttpServer(asio::io_context& ioc);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Router& router();
    const Router& router() const;

    // Appends a request layer; the first one added is the outermost. Plain HTTP requests only:
    // WebSocket upgrades go straight to their routes.
    void use(Middleware layer);

    // Adds a mapper for exceptions other than ApiError (for example a module's "not found" kind).
    void add_error_mapper(ErrorMapper mapper);

    // Binds host:port (port 0 picks a free one) and starts accepting. Throws ServerError when the
    // address cannot be resolved or bound.
    void listen(std::string_view host, unsigned short port);
    // The bound port (0 before listen).
    unsigned short port() const;
    const std::string& host() const;

    // Stops accepting and cancels every open connection. Call it on the loop.
    void stop();
    // Connections (and the accept loop) still running.
    std::size_t active_tasks() const;

    // Runs one request through the layers and the router and maps escaped errors: ApiError to its
    // status and detail, the mappers' kinds to theirs, anything else to a logged 500
    // {"detail": "Internal Server Error"}. Never throws. The server calls it for every request;
    // tests may call it without a socket.
    awaitable<HttpResponse> handle(HttpRequest& request);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv
