// The Beast side of the server: the accept loop, one coroutine per connection (keep-alive HTTP/1.1,
// bodies read only once a route has set its limit, chunked streams), WebSocket sessions, the access
// log. Every connection runs in a task group: its escaped exceptions are logged and stop() cancels it.
#include "backend/server/server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <typeinfo>
#include <vector>

#include "backend/net/cancellation.hpp"
#include "backend/server/task_group.hpp"
#include "backend/util/log.hpp"

namespace qv {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t HEADER_LIMIT = 16 * 1024;
constexpr auto IDLE_TIMEOUT = 120s;      // waiting for the next request on a kept-alive connection
constexpr auto TRANSFER_TIMEOUT = 300s;  // reading one body or writing one response
constexpr auto LINGER_TIMEOUT = 5s;      // reading what a client still sends after we stopped listening
constexpr std::size_t LINGER_LIMIT = 64 * 1024 * 1024;
constexpr std::size_t WS_REASON_LIMIT = 123;  // longest close reason a close frame carries

LogChannel& server_log() {
    static LogChannel log("quorvane.server");
    return log;
}

// The peer's address as text; an IPv4 peer on a dual-stack socket shows as plain IPv4.
std::string host_of(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// The request target with the values of secret-bearing query parameters hidden.
std::string redact_target(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, q + 1));
    std::string_view rest = target.substr(q + 1);
    bool first = true;
    while (true) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        auto eq = part.find('=');
        std::string_view name = part.substr(0, eq);
        if (!first) out.push_back('&');
        first = false;
        if (eq != std::string_view::npos && (name == "token" || name == "pair"))
            out.append(name).append("=***");
        else
            out.append(part);
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return out;
}

// Access lines go to standard error only, in the usual "peer - "request" status" form.
void access_log(const RequestHead& head, std::string_view method, unsigned version, int status) {
    std::string line = fmt::format("INFO:     {}:{} - \"{} {} HTTP/{}.{}\" {} {}\n", head.peer_host, head.peer_port,
                                   method, redact_target(head.target), version / 10, version % 10, status,
                                   std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
    std::fputs(line.c_str(), stderr);
}

void access_note(const RequestHead& head, std::string_view text) {
    std::string line = fmt::format("INFO:     {}:{} - \"WebSocket {}\" {}\n", head.peer_host, head.peer_port,
                                   redact_target(head.target), text);
    std::fputs(line.c_str(), stderr);
}

void connection_note(std::string_view text) { std::fputs(fmt::format("INFO:     {}\n", text).c_str(), stderr); }

std::string kind_of(const std::exception& e) {
    if (auto* q = dynamic_cast<const Error*>(&e)) return std::string(q->name());
    return typeid(e).name();
}

template <class Message>
void copy_headers(const Message& msg, RequestHead& head) {
    for (const auto& field : msg) head.headers.add(field.name_string(), field.value());
}

// Every answer tells the browser to send no Referer onwards: pairing links carry the app token in
// their address, and a page opened from one must not hand that address to another site.
template <class Message>
void set_referrer_policy(Message& msg) {
    if (msg.find("Referrer-Policy") == msg.end()) msg.set("Referrer-Policy", "no-referrer");
}

// Writes a small JSON error answer outside the router (bad request line, unknown WebSocket path,
// malformed upgrade).
awaitable<void> write_plain_error(beast::tcp_stream& stream, unsigned version, int status, std::string_view detail,
                                  const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
    HttpResponse r = error_response(status, detail);
    http::response<http::string_body> msg{static_cast<http::status>(status), version};
    msg.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : extra_headers) msg.set(name, value);
    set_referrer_policy(msg);
    msg.keep_alive(false);
    msg.body() = std::move(r.body);
    msg.prepare_payload();
    stream.expires_after(TRANSFER_TIMEOUT);
    co_await http::async_write(stream, msg, use_tuple);
}

// Stops sending, then reads and drops what the client still sends, so that closing does not reset
// the connection before the client has read our answer.
awaitable<void> linger_close(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(LINGER_TIMEOUT);
    std::array<char, 16 * 1024> scratch{};
    std::size_t total = 0;
    while (total < LINGER_LIMIT) {
        auto [e, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (e) break;
        total += n;
    }
    stream.socket().close(ec);
}

// What is wrong with a WebSocket upgrade request that passed is_upgrade(), checked the way the
// handshake will check it: the library answers a faulty handshake itself in plain text, and this
// server answers every request once, in JSON, so faults are caught before the handshake starts.
struct UpgradeFault {
    int status;
    std::string detail;
    std::vector<std::pair<std::string, std::string>> headers;
};

std::optional<UpgradeFault> upgrade_fault(const http::request<http::string_body>& upgrade) {
    // A client key is 16 random bytes in Base64: 24 characters.
    constexpr std::size_t KEY_CHARS = 24;
    if (upgrade.version() != 11) return UpgradeFault{400, "WebSocket upgrade needs HTTP/1.1", {}};
    if (upgrade.count(http::field::host) == 0) return UpgradeFault{400, "WebSocket upgrade without Host", {}};
    const auto key = upgrade.find(http::field::sec_websocket_key);
    if (key == upgrade.end()) return UpgradeFault{400, "WebSocket upgrade without Sec-WebSocket-Key", {}};
    if (key->value().size() != KEY_CHARS) return UpgradeFault{400, "Malformed Sec-WebSocket-Key", {}};
    const auto version = upgrade.find(http::field::sec_websocket_version);
    if (version == upgrade.end() || version->value() != "13") {
        return UpgradeFault{426, "WebSocket version 13 required", {{"Sec-WebSocket-Version", "13"}}};
    }
    return std::nullopt;
}

class ChunkWriter final : public ResponseWriter {
public:
    explicit ChunkWriter(beast::tcp_stream& stream) : stream_(stream) {}

    awaitable<void> write(std::string_view data) override {
        if (failed_) throw ClientDisconnected("The client closed the stream");
        if (data.empty()) co_return;  // an empty chunk would end the stream
        auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(data.data(), data.size())),
                                                  use_tuple);
        if (ec) {
            failed_ = true;
            throw ClientDisconnected("The client closed the stream");
        }
    }
    bool failed() const { return failed_; }

private:
    beast::tcp_stream& stream_;
    bool failed_ = false;
};

// One accepted (or about to be accepted) WebSocket. The read loop is a task of its own from the
// accept on; `inbox_signal_`, `write_gate_` and `reader_done_signal_` are timers that never expire
// and are cancelled to wake whoever waits on them.
class BeastWebSocket final : public WebSocketConnection, public std::enable_shared_from_this<BeastWebSocket> {
public:
    BeastWebSocket(beast::tcp_stream stream, http::request<http::string_body> upgrade, RequestHead head,
                   TaskGroup& tasks)
        : ws_(std::move(stream)),
          upgrade_(std::move(upgrade)),
          head_(std::move(head)),
          tasks_(tasks),
          inbox_signal_(ws_.get_executor()),
          write_gate_(ws_.get_executor()),
          reader_done_signal_(ws_.get_executor()) {
        for (auto* t : {&inbox_signal_, &write_gate_, &reader_done_signal_})
            t->expires_at(asio::steady_timer::time_point::max());
    }

    const RequestHead& request() const override { return head_; }
    bool is_open() const override { return open_; }

    awaitable<void> accept() override {
        if (accepted_) co_return;
        if (handshake_tried_) throw WebSocketClosed("WebSocket handshake failed");
        // The handshake answers the client whatever its outcome: finish() must not answer again.
        handshake_tried_ = true;
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        beast::get_lowest_layer(ws_).expires_never();
        auto [ec] = co_await ws_.async_accept(upgrade_, use_tuple);
        if (ec) throw WebSocketClosed("WebSocket handshake failed: " + ec.message());
        accepted_ = true;
        open_ = true;
        access_note(head_, "[accepted]");
        connection_note("connection open");
        tasks_.spawn(read_loop(shared_from_this()), "websocket reader");
    }

    awaitable<void> send_text(std::string text) override {
        if (!open_) throw WebSocketClosed("WebSocket is closed");
        co_await lock_writes();
        WriteLock lock{this};
        if (!open_) throw WebSocketClosed("WebSocket is closed");
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
        if (ec) {
            open_ = false;
            throw WebSocketClosed("WebSocket send failed: " + ec.message());
        }
    }

    awaitable<std::optional<std::string>> receive() override {
        while (inbox_.empty() && accepted_ && !reader_done_) co_await wait(inbox_signal_);
        if (inbox_.empty()) co_return std::nullopt;
        std::string message = std::move(inbox_.front());
        inbox_.pop_front();
        co_return message;
    }

    awaitable<void> close(int code, std::string reason) override {
        if (!accepted_) {
            bool handshake_ok = true;
            try {
                co_await accept();
            } catch (const WebSocketClosed&) {
                handshake_ok = false;
            }
            if (!handshake_ok) co_return;
        }
        if (!open_ || closing_) co_return;
        closing_ = true;
        open_ = false;
        if (reason.size() > WS_REASON_LIMIT) reason.resize(WS_REASON_LIMIT);
        co_await lock_writes();
        WriteLock lock{this};
        websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        co_await ws_.async_close(why, use_tuple);
    }

    // Ends the connection after the endpoint returned: answers 403 when it never accepted, closes
    // when still open, then waits for the read loop to see the end of the close handshake.
    awaitable<void> finish(bool failed) {
        if (!accepted_) {
            if (handshake_tried_) co_return;
            co_await write_plain_error(ws_.next_layer(), upgrade_.version(), 403, "Forbidden");
            access_note(head_, "403");
            co_return;
        }
        if (open_ && !closing_) co_await close(failed ? WS_CLOSE_INTERNAL_ERROR : WS_CLOSE_NORMAL, {});
        while (!reader_done_) co_await wait(reader_done_signal_);
        connection_note("connection closed");
    }

private:
    struct WriteLock {
        BeastWebSocket* self;
        ~WriteLock() {
            self->writing_ = false;
            self->write_gate_.cancel();
        }
    };

    static awaitable<void> wait(asio::steady_timer& signal) { co_await signal.async_wait(use_tuple); }

    awaitable<void> lock_writes() {
        while (writing_) co_await wait(write_gate_);
        writing_ = true;
    }

    static awaitable<void> read_loop(std::shared_ptr<BeastWebSocket> self) {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await self->ws_.async_read(buffer, use_tuple);
            if (ec) break;
            self->inbox_.push_back(beast::buffers_to_string(buffer.data()));
            self->inbox_signal_.cancel();
        }
        self->open_ = false;
        self->reader_done_ = true;
        self->inbox_signal_.cancel();
        self->reader_done_signal_.cancel();
    }

    websocket::stream<beast::tcp_stream> ws_;
    http::request<http::string_body> upgrade_;
    RequestHead head_;
    TaskGroup& tasks_;
    std::deque<std::string> inbox_;
    asio::steady_timer inbox_signal_;
    asio::steady_timer write_gate_;
    asio::steady_timer reader_done_signal_;
    bool accepted_ = false;
    bool handshake_tried_ = false;
    bool open_ = false;
    bool closing_ = false;
    bool writing_ = false;
    bool reader_done_ = false;
};

}  // namespace

struct HttpServer::Impl {
    explicit Impl(asio::io_context& context) : ioc(context), connections(context.get_executor(), "quorvane.server") {}

    asio::io_context& ioc;
    Router router;
    std::vector<Middleware> layers;
    std::vector<ErrorMapper> mappers;
    std::optional<tcp::acceptor> acceptor;
    std::string host;
    unsigned short port = 0;
    TaskGroup connections;
    bool stopping = false;

    awaitable<HttpResponse> run_layers(HttpRequest& request, std::size_t index) {
        if (index == layers.size()) co_return co_await dispatch(request);
        co_return co_await layers[index](request,
                                         [this, index](HttpRequest& r) { return run_layers(r, index + 1); });
    }

    // Routing with errors mapped right here, so that the layers see a handler's error answer like
    // any other (the cross-origin headers are added to it too).
    awaitable<HttpResponse> dispatch(HttpRequest& request) {
        std::exception_ptr error;
        try {
            co_return co_await router.dispatch(request);
        } catch (...) {
            error = std::current_exception();
        }
        co_return map_error(error, request);
    }

    HttpResponse map_error(std::exception_ptr error, const HttpRequest& request) {
        try {
            std::rethrow_exception(error);
        } catch (const ApiError& e) {
            return error_response(e.status(), e.detail());
        } catch (const std::exception& e) {
            if (stopping && is_cancellation(e)) return error_response(503, "Server is shutting down");
            for (const auto& mapper : mappers) {
                try {
                    if (auto r = mapper(e)) return std::move(*r);
                } catch (const std::exception& m) {
                    server_log().error("Error mapper failed: {}", m.what());
                }
            }
            server_log().error("Unhandled error in {} {}: {}: {}", request.method, request.path, kind_of(e), e.what());
        } catch (...) {
            server_log().error("Unhandled error in {} {}: unknown exception", request.method, request.path);
        }
        return error_response(500, "Internal Server Error");
    }

    awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
            if (ec) {
                if (stopping || !acceptor->is_open()) co_return;
                server_log().warning("Accept failed: {}", ec.message());
                // Out of descriptors and the like: give the loop a moment instead of spinning.
                asio::steady_timer pause(ioc, 100ms);
                co_await pause.async_wait(use_tuple);
                continue;
            }
            connections.spawn(serve_connection(std::move(socket)), "connection");
        }
    }

    // Writes a buffered response. Returns false when the client has gone.
    awaitable<bool> write_response(beast::tcp_stream& stream, const HttpRequest& request, HttpResponse& response,
                                   unsigned version, bool keep_alive) {
        http::response<http::string_body> msg{static_cast<http::status>(response.status), version};
        for (const auto& [name, value] : response.headers.fields()) msg.insert(name, value);
        set_referrer_policy(msg);
        msg.keep_alive(keep_alive);
        bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
        if (bodiless) {
            msg.erase(http::field::content_length);
        } else if (request.method == "HEAD") {
            if (!msg.has_content_length()) msg.content_length(response.body.size());
        } else {
            msg.body() = std::move(response.body);
            msg.prepare_payload();
        }
        stream.expires_after(TRANSFER_TIMEOUT);
        auto [ec, n] = co_await http::async_write(stream, msg, use_tuple);
        co_return !ec;
    }

    // Writes a chunked response whose body the producer writes. Returns false when the connection
    // cannot be reused (the client went, or the producer failed part-way).
    awaitable<bool> write_stream(beast::tcp_stream& stream, const HttpRequest& request, HttpResponse& response,
                                 unsigned version, bool keep_alive) {
        http::response<http::empty_body> msg{static_cast<http::status>(response.status), version};
        for (const auto& [name, value] : response.headers.fields()) msg.insert(name, value);
        set_referrer_policy(msg);
        msg.keep_alive(keep_alive);
        msg.chunked(true);
        http::response_serializer<http::empty_body> serializer{msg};
        stream.expires_after(TRANSFER_TIMEOUT);
        auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
        if (ec) co_return false;
        // A stream may stay open for as long as its producer has something to say.
        stream.expires_never();
        if (request.method == "HEAD") co_return false;
        ChunkWriter writer(stream);
        bool intact = true;
        try {
            co_await response.stream(writer);
        } catch (const ClientDisconnected&) {
            intact = false;
        } catch (const std::exception& e) {
            intact = false;
            if (!(stopping && is_cancellation(e)))
                server_log().error("Stream of {} {} failed: {}: {}", request.method, request.path, kind_of(e), e.what());
        }
        if (writer.failed()) co_return false;
        stream.expires_after(TRANSFER_TIMEOUT);
        auto [ec2, n2] = co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
        co_return intact && !ec2;
    }

    awaitable<void> serve_connection(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        RequestHead peer;
        boost::system::error_code ec;
        auto remote = stream.socket().remote_endpoint(ec);
        if (!ec) {
            peer.peer_host = host_of(remote);
            peer.peer_port = remote.port();
        }
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(HEADER_LIMIT);
            // The route decides the body limit once the header is known.
            parser.body_limit(boost::none);
            stream.expires_after(IDLE_TIMEOUT);
            auto [read_ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
            if (read_ec) {
                if (read_ec == http::error::header_limit)
                    co_await write_plain_error(stream, 11, 431, "Request Header Fields Too Large");
                else if (read_ec.category() == http::make_error_code(http::error::bad_target).category() &&
                         read_ec != http::error::end_of_stream && read_ec != http::error::partial_message)
                    co_await write_plain_error(stream, 11, 400, "Bad Request");
                co_return;
            }
            if (websocket::is_upgrade(parser.get())) {
                co_await serve_websocket(std::move(stream), parser.release(), std::move(peer));
                co_return;
            }

            HttpRequest request;
            request.peer_host = peer.peer_host;
            request.peer_port = peer.peer_port;
            const auto& msg = parser.get();
            unsigned version = msg.version();
            request.method = std::string(msg.method_string());
            copy_headers(msg, request);
            bool bad_target = false;
            try {
                parse_target(msg.target(), request);
            } catch (const ApiError&) {
                bad_target = true;
            }
            if (bad_target) {
                co_await write_plain_error(stream, version, 400, "Invalid request target");
                co_return;
            }
            bool expects_continue = beast::iequals(msg[http::field::expect], "100-continue");
            bool body_broken = false;
            request.body_source = [&](std::size_t limit) -> awaitable<std::string> {
                if (!parser.is_done()) {
                    if (auto length = parser.content_length(); length && *length > limit) {
                        body_broken = true;
                        throw ApiError(413, "Request body too large");
                    }
                    if (expects_continue) {
                        static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                        co_await asio::async_write(stream, asio::buffer(CONTINUE.data(), CONTINUE.size()), use_tuple);
                        expects_continue = false;
                    }
                    parser.body_limit(limit);
                    stream.expires_after(TRANSFER_TIMEOUT);
                    auto [body_ec, m] = co_await http::async_read(stream, buffer, parser, use_tuple);
                    if (body_ec) {
                        body_broken = true;
                        if (body_ec == http::error::body_limit) throw ApiError(413, "Request body too large");
                        throw ApiError(400, "Could not read the request body");
                    }
                }
                co_return std::move(parser.get().body());
            };

            HttpResponse response = co_await handle(request);

            bool keep_alive = parser.get().keep_alive() && !body_broken && !stopping;
            // A body nobody read is still on the wire: drop it when small, else give up the connection.
            if (keep_alive && !parser.is_done()) {
                auto length = parser.content_length();
                if (expects_continue || (length && *length > DEFAULT_BODY_LIMIT)) {
                    keep_alive = false;
                } else {
                    parser.body_limit(DEFAULT_BODY_LIMIT);
                    stream.expires_after(TRANSFER_TIMEOUT);
                    auto [drain_ec, m] = co_await http::async_read(stream, buffer, parser, use_tuple);
                    if (drain_ec) keep_alive = false;
                }
            }

            bool written = response.stream
                               ? co_await write_stream(stream, request, response, version, keep_alive)
                               : co_await write_response(stream, request, response, version, keep_alive);
            access_log(request, request.method, version, response.status);
            if (!written) co_return;
            if (!keep_alive) {
                co_await linger_close(stream);
                co_return;
            }
        }
    }

    awaitable<HttpResponse> handle(HttpRequest& request) {
        std::exception_ptr error;
        try {
            co_return co_await run_layers(request, 0);
        } catch (...) {
            error = std::current_exception();
        }
        co_return map_error(error, request);
    }

    awaitable<void> serve_websocket(beast::tcp_stream stream, http::request<http::string_body> upgrade,
                                    RequestHead head) {
        copy_headers(upgrade, head);
        bool bad_target = false;
        try {
            parse_target(upgrade.target(), head);
        } catch (const ApiError&) {
            bad_target = true;
        }
        const WebSocketHandler* handler = bad_target ? nullptr : router.match_websocket(head);
        if (handler == nullptr) {
            co_await write_plain_error(stream, upgrade.version(), 404, "Not Found");
            access_note(head, "404");
            co_return;
        }
        if (auto fault = upgrade_fault(upgrade)) {
            co_await write_plain_error(stream, upgrade.version(), fault->status, fault->detail, fault->headers);
            access_note(head, std::to_string(fault->status));
            co_return;
        }
        auto connection =
            std::make_shared<BeastWebSocket>(std::move(stream), std::move(upgrade), std::move(head), connections);
        bool failed = false;
        try {
            co_await (*handler)(*connection);
        } catch (const WebSocketClosed&) {
            // The client went away while the endpoint was sending: the normal end of a live channel.
        } catch (const std::exception& e) {
            if (stopping && is_cancellation(e)) throw;
            failed = true;
            server_log().error("WebSocket endpoint {} failed: {}: {}", connection->request().path, kind_of(e),
                               e.what());
        }
        co_await connection->finish(failed);
    }
};

HttpServer::HttpServer(asio::io_context& ioc) : impl_(std::make_unique<Impl>(ioc)) {}

HttpServer::~HttpServer() = default;

Router& HttpServer::router() { return impl_->router; }
const Router& HttpServer::router() const { return impl_->router; }

void HttpServer::use(Middleware layer) { impl_->layers.push_back(std::move(layer)); }

void HttpServer::add_error_mapper(ErrorMapper mapper) { impl_->mappers.push_back(std::move(mapper)); }

void HttpServer::listen(std::string_view host, unsigned short port) {
    try {
        tcp::resolver resolver(impl_->ioc);
        auto results = resolver.resolve(std::string(host), std::to_string(port), tcp::resolver::passive);
        if (results.empty()) throw ServerError("no address");
        tcp::endpoint endpoint = results.begin()->endpoint();
        auto& acceptor = impl_->acceptor.emplace(impl_->ioc);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        impl_->host = std::string(host);
        impl_->port = acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        impl_->acceptor.reset();
        throw ServerError(fmt::format("Could not listen on {}:{}: {}", host, port, e.what()));
    }
    server_log().info("Server running on http://{}:{} (press Ctrl+C to quit)", impl_->host, impl_->port);
    impl_->connections.spawn(impl_->accept_loop(), "accept loop");
}

unsigned short HttpServer::port() const { return impl_->port; }
const std::string& HttpServer::host() const { return impl_->host; }

void HttpServer::stop() {
    impl_->stopping = true;
    if (impl_->acceptor && impl_->acceptor->is_open()) {
        boost::system::error_code ec;
        impl_->acceptor->close(ec);
    }
    impl_->connections.cancel_all();
}

std::size_t HttpServer::active_tasks() const { return impl_->connections.size(); }

awaitable<HttpResponse> HttpServer::handle(HttpRequest& request) { return impl_->handle(request); }

}  // namespace qv
