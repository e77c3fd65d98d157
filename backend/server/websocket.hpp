// The WebSocket connection as an endpoint sees it: the upgrade request, accept, send, receive, close.
// The server keeps a read pending from the accept on, so pings and the client's close are answered
// even while the endpoint only sends; sends, pings and the close are written one at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "backend/net/asio.hpp"
#include "backend/server/http.hpp"
#include "backend/util/errors.hpp"

namespace qv {

// A send on a connection that is closed or has gone.
QV_DEFINE_ERROR(WebSocketClosed, Error);

inline constexpr int WS_CLOSE_NORMAL = 1000;
inline constexpr int WS_CLOSE_POLICY_VIOLATION = 1008;
inline constexpr int WS_CLOSE_INTERNAL_ERROR = 1011;

class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // The upgrade request: path, path parameters, query, headers, peer.
    virtual const RequestHead& request() const = 0;

    // Completes the handshake. Throws WebSocketClosed when the client has gone.
    virtual awaitable<void> accept() = 0;
    // Sends one text frame. Throws WebSocketClosed when the connection is closed or the client gone.
    virtual awaitable<void> send_text(std::string text) = 0;
    // The next text or binary message from the client, or nothing once the connection has closed.
    virtual awaitable<std::optional<std::string>> receive() = 0;
    // Closes with a code and reason; accepts first when not yet accepted, so that the client always
    // sees the code and reason (this is how an endpoint refuses a connection). Never throws for a
    // client that has already gone.
    virtual awaitable<void> close(int code = WS_CLOSE_NORMAL, std::string reason = {}) = 0;
    // True between accept and the close (either side's).
    virtual bool is_open() const = 0;
};

// An endpoint; when it returns, the server closes the connection normally if it is still open
// (or answers 403 when it never accepted).
using WebSocketHandler = std::function<awaitable<void>(WebSocketConnection&)>;

}  // namespace qv
