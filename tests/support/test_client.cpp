// Test clients on Beast. Each operation is started asynchronously on a private io_context and run
// with a time-out, so a silent server fails the test instead of hanging it.
#include "tests/support/test_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// Runs one asynchronous operation to completion. On time-out `abort` is called (it closes the
// socket), the cancelled operation is run out, and std::runtime_error is thrown.
template <class Start, class Abort>
error_code run_op(asio::io_context& ioc, std::chrono::milliseconds timeout, std::string_view what, Start start,
                  Abort abort) {
    bool done = false;
    error_code result;
    start([&](error_code ec, auto&&...) {
        done = true;
        result = ec;
        // Timers of the stream may still be pending; they must not hold this call up.
        ioc.stop();
    });
    ioc.restart();
    ioc.run_for(timeout);
    if (!done) {
        abort();
        ioc.restart();
        ioc.run();
        throw std::runtime_error("test client: " + std::string(what) + " timed out");
    }
    return result;
}

void fail_on(error_code ec, std::string_view what) {
    if (ec) throw std::runtime_error("test client: " + std::string(what) + " failed: " + ec.message());
}

bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

std::string host_value(unsigned short port, const HeaderList& headers) {
    for (const auto& [k, v] : headers)
        if (iequals(k, "Host")) return v;
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

std::optional<std::string> HttpResult::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

HttpResult http_request(unsigned short port, std::string_view method, std::string_view target, std::string body,
                        const HeaderList& headers) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    auto abort = [&] { stream.close(); };
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    fail_on(run_op(ioc, CLIENT_TIMEOUT, "connect", [&](auto h) { stream.async_connect(endpoint, h); }, abort),
            "connect");

    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, host_value(port, headers));
    if (!body.empty() && !has_header(headers, "Content-Type")) request.set(http::field::content_type, "application/json");
    for (const auto& [k, v] : headers)
        if (!iequals(k, "Host")) request.set(k, v);
    request.body() = std::move(body);
    // A test may ask for a chunked body (no announced length); otherwise the length is set.
    if (has_header(headers, "Transfer-Encoding"))
        request.chunked(true);
    else
        request.prepare_payload();
    fail_on(run_op(ioc, CLIENT_TIMEOUT, "write", [&](auto h) { http::async_write(stream, request, h); }, abort),
            "write");

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (method == "HEAD") parser.skip(true);
    fail_on(run_op(ioc, CLIENT_TIMEOUT, "read", [&](auto h) { http::async_read(stream, buffer, parser, h); }, abort),
            "read");
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

    HttpResult result;
    const auto& response = parser.get();
    result.status = static_cast<int>(response.result_int());
    for (const auto& field : response) result.headers.emplace_back(field.name_string(), field.value());
    result.body = response.body();
    auto type = result.header("Content-Type").value_or("");
    if (type.find("json") != std::string::npos && type.find("ndjson") == std::string::npos && !result.body.empty()) {
        try {
            result.json = parse_json(result.body);
        } catch (const std::exception&) {
            result.json = nullptr;
        }
    }
    return result;
}

struct WsClient::Impl {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    bool closed = false;
    int code = 0;
    std::string reason;

    void abort() { beast::get_lowest_layer(ws).close(); }

    void note_close(error_code ec) {
        closed = true;
        if (ec == websocket::error::closed) {
            code = ws.reason().code;
            reason = std::string(ws.reason().reason.c_str());
        } else {
            code = 1006;  // gone without a close frame
        }
    }
};

WsClient::WsClient(unsigned short port, std::string_view target, const HeaderList& headers)
    : impl_(std::make_unique<Impl>()) {
    auto& s = *impl_;
    auto abort = [&] { s.abort(); };
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    fail_on(run_op(s.ioc, CLIENT_TIMEOUT, "connect",
                   [&](auto h) { beast::get_lowest_layer(s.ws).async_connect(endpoint, h); }, abort),
            "connect");
    s.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    HeaderList extra;
    for (const auto& [k, v] : headers)
        if (!iequals(k, "Host")) extra.emplace_back(k, v);
    s.ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
        for (const auto& [k, v] : extra) req.set(k, v);
    }));
    websocket::response_type response;
    std::string host = host_value(port, headers);
    error_code ec = run_op(
        s.ioc, CLIENT_TIMEOUT, "handshake",
        [&](auto h) { s.ws.async_handshake(response, host, std::string(target), h); }, abort);
    if (ec == websocket::error::upgrade_declined)
        throw WsHandshakeError(static_cast<int>(response.result_int()),
                               "WebSocket upgrade declined with HTTP " + std::to_string(response.result_int()));
    fail_on(ec, "handshake");
}

WsClient::~WsClient() {
    if (impl_->closed) return;
    try {
        close();
    } catch (const std::exception&) {
        // The server is gone already; nothing left to close.
    }
}

std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
    auto& s = *impl_;
    if (s.closed) return std::nullopt;
    s.buffer.clear();
    error_code ec = run_op(s.ioc, timeout, "read", [&](auto h) { s.ws.async_read(s.buffer, h); }, [&] { s.abort(); });
    if (ec) {
        s.note_close(ec);
        return std::nullopt;
    }
    return beast::buffers_to_string(s.buffer.data());
}

void WsClient::send_text(std::string_view text) {
    auto& s = *impl_;
    s.ws.text(true);
    fail_on(run_op(s.ioc, CLIENT_TIMEOUT, "send",
                   [&](auto h) { s.ws.async_write(asio::buffer(text.data(), text.size()), h); }, [&] { s.abort(); }),
            "send");
}

void WsClient::close(int code) {
    auto& s = *impl_;
    if (s.closed) return;
    error_code ec = run_op(
        s.ioc, CLIENT_TIMEOUT, "close",
        [&](auto h) { s.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), h); },
        [&] { s.abort(); });
    s.closed = true;
    if (ec) s.code = 1006;
}

bool WsClient::closed() const { return impl_->closed; }
int WsClient::close_code() const { return impl_->code; }
const std::string& WsClient::close_reason() const { return impl_->reason; }

}  // namespace qv::test
