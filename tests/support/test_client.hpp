// Blocking HTTP and WebSocket clients for tests, talking to 127.0.0.1 on a given port. Each call has
// a time-out only as a safety net: a server that never answers fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/util/json.hpp"

namespace qv::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds CLIENT_TIMEOUT{30000};

struct HttpResult {
    int status = 0;
    HeaderList headers;
    std::string body;
    qv::json json;  // the parsed body when it is JSON, else null

    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// Sends one request on a fresh connection and reads the whole answer (chunked streams included).
// Headers given here replace the defaults (Host: 127.0.0.1:<port>, Content-Type for a body). A HEAD
// answer is read without a body. Throws std::runtime_error on connection failure or time-out.
HttpResult http_request(unsigned short port, std::string_view method, std::string_view target,
                        std::string body = {}, const HeaderList& headers = {});

// A WebSocket client connection.
class WsClient {
public:
    // Connects and completes the handshake. Throws WsHandshakeError when the server answers the
    // upgrade with an HTTP status instead, std::runtime_error on other failures.
    WsClient(unsigned short port, std::string_view target, const HeaderList& headers = {});
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // The next message from the server; nothing once the server has closed the connection (see
    // close_code and close_reason). Throws std::runtime_error when nothing arrives within `timeout`.
    std::optional<std::string> read_text(std::chrono::milliseconds timeout = CLIENT_TIMEOUT);
    void send_text(std::string_view text);
    // Starts the close handshake from this side and waits for it to finish.
    void close(int code = 1000);

    bool closed() const;
    // The code and reason of the server's close frame (0 and "" before one arrived).
    int close_code() const;
    const std::string& close_reason() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The server refused the upgrade with a plain HTTP answer.
struct WsHandshakeError : std::runtime_error {
    WsHandshakeError(int status, const std::string& what) : std::runtime_error(what), status(status) {}
    int status;
};

}  // namespace qv::test
