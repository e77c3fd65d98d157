// The scripted server on Beast: one coroutine per connection on the fake's own io_context thread.
#include "tests/fakes/fake_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace qv::fakes {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

FakeReply FakeReply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

FakeReply FakeReply::redirect(int status, std::string location) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

FakeReply FakeReply::stream(std::vector<std::string> chunks, std::string content_type) {
    FakeReply r;
    r.chunks = std::move(chunks);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

FakeReply FakeReply::hang() {
    FakeReply r;
    r.action = Action::hang;
    return r;
}

FakeReply FakeReply::drop() {
    FakeReply r;
    r.action = Action::drop;
    return r;
}

namespace {

struct Route {
    std::string method;
    std::string path;
    PathMatch match;
    std::deque<FakeReply> replies;
    FakeHandler handler;

    bool matches(const FakeRequest& r) const {
        if (method != "*" && method != r.method) return false;
        return match == PathMatch::exact ? r.path == path : r.path.compare(0, path.size(), path) == 0;
    }
};

bool client_went_away(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

FakeRequest record_of(const http::request<http::string_body>& req) {
    FakeRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    for (const auto& field : req) r.headers.add(std::string(field.name_string()), std::string(field.value()));
    r.body = req.body();
    return r;
}

}  // namespace

struct FakeServer::Impl {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Route> routes;
    std::vector<FakeRequest> requests;
    std::vector<FakeExchange> exchanges;
    std::size_t disconnects = 0;

    Impl() {
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        asio::co_spawn(ioc, accept_loop(), asio::detached);
        thread = std::thread([this] { ioc.run(); });
    }

    ~Impl() {
        asio::post(ioc, [this] {
            acceptor.close();
            ioc.stop();
        });
        thread.join();
    }

    awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) continue;
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(ioc, serve(std::move(socket)), [](std::exception_ptr) {});
        }
    }

    void note_disconnect() {
        std::lock_guard lock(mutex);
        ++disconnects;
        changed.notify_all();
    }

    // Picks the reply for `r` (exact routes before prefixes, longer prefixes first) and records `r`;
    // `index` receives its place in `requests`.
    FakeReply reply_for(FakeRequest r, std::size_t& index) {
        FakeHandler handler;
        std::optional<FakeReply> scripted;
        {
            std::lock_guard lock(mutex);
            Route* best = nullptr;
            for (auto& route : routes) {
                if (!route.matches(r)) continue;
                if (!best || (route.match == PathMatch::exact && best->match == PathMatch::prefix) ||
                    (route.match == best->match && route.path.size() > best->path.size()))
                    best = &route;
            }
            if (best) {
                if (best->handler) {
                    handler = best->handler;
                } else if (!best->replies.empty()) {
                    scripted = best->replies.front();
                    if (best->replies.size() > 1) best->replies.pop_front();
                }
            }
            index = requests.size();
            requests.push_back(r);
            changed.notify_all();
        }
        if (handler) return handler(r);
        if (scripted) return *scripted;
        return FakeReply::text(404, "no route for " + r.method + " " + r.path);
    }

    awaitable<void> pause(std::chrono::milliseconds delay) {
        if (delay.count() <= 0) co_return;
        asio::steady_timer timer(ioc, delay);
        co_await timer.async_wait(use_tuple);
    }

    // Reads and discards until the client closes the connection.
    awaitable<void> wait_for_close(tcp::socket& socket) {
        std::array<char, 1024> scratch;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
            if (ec) {
                if (client_went_away(ec)) note_disconnect();
                co_return;
            }
        }
    }

    template <typename Message>
    static void add_headers(Message& message, const FakeReply& reply) {
        for (const auto& [name, value] : reply.headers) message.insert(name, value);
    }

    // Sends the reply; false when the connection must end afterwards.
    awaitable<bool> send(tcp::socket& socket, const FakeReply& reply, unsigned version, bool keep_alive) {
        if (reply.chunks.empty()) {
            http::response<http::string_body> res(static_cast<http::status>(reply.status), version);
            add_headers(res, reply);
            res.body() = reply.body;
            res.keep_alive(keep_alive);
            res.prepare_payload();
            auto [ec, n] = co_await http::async_write(socket, res, use_tuple);
            co_return !ec && keep_alive;
        }
        http::response<http::empty_body> res(static_cast<http::status>(reply.status), version);
        add_headers(res, reply);
        res.keep_alive(keep_alive);
        res.chunked(true);
        http::response_serializer<http::empty_body> serializer(res);
        if (auto [ec, n] = co_await http::async_write_header(socket, serializer, use_tuple); ec) co_return false;
        for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
            if (i > 0) co_await pause(reply.chunk_delay);
            auto [ec, n] = co_await asio::async_write(socket, http::make_chunk(asio::buffer(reply.chunks[i])), use_tuple);
            if (ec) co_return false;
        }
        if (reply.drop_after_chunks) co_return false;
        auto [ec, n] = co_await asio::async_write(socket, http::make_chunk_last(), use_tuple);
        co_return !ec && keep_alive;
    }

    awaitable<void> serve(tcp::socket socket) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(256 * 1024);
            parser.body_limit(512ull * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
            if (ec) {
                if (client_went_away(ec)) note_disconnect();
                co_return;
            }
            const auto& req = parser.get();
            FakeExchange exchange{0, std::chrono::steady_clock::now(), {}};
            FakeReply reply = reply_for(record_of(req), exchange.request_index);
            if (reply.rendezvous) reply.rendezvous->arrive_and_wait();
            co_await pause(reply.delay);
            switch (reply.action) {
                case FakeReply::Action::hang: co_await wait_for_close(socket); co_return;
                case FakeReply::Action::drop: {
                    boost::system::error_code ignored;
                    socket.shutdown(tcp::socket::shutdown_both, ignored);
                    socket.close(ignored);
                    co_return;
                }
                case FakeReply::Action::respond: {
                    const bool keep_open = co_await send(socket, reply, req.version(), req.keep_alive());
                    exchange.answered = std::chrono::steady_clock::now();
                    {
                        std::lock_guard lock(mutex);
                        exchanges.push_back(exchange);
                    }
                    if (!keep_open) {
                        boost::system::error_code ignored;
                        socket.shutdown(tcp::socket::shutdown_send, ignored);
                        co_return;
                    }
                    break;
                }
            }
        }
    }

    void add_route(Route route) {
        std::lock_guard lock(mutex);
        for (auto& r : routes) {
            if (r.method == route.method && r.path == route.path && r.match == route.match) {
                if (route.handler) {
                    r.replies.clear();
                    r.handler = std::move(route.handler);
                } else {
                    r.handler = nullptr;
                    for (auto& reply : route.replies) r.replies.push_back(std::move(reply));
                }
                return;
            }
        }
        routes.push_back(std::move(route));
    }

    template <typename Pred>
    bool wait(std::chrono::milliseconds timeout, Pred pred) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {}
FakeServer::~FakeServer() = default;

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::uint16_t FakeServer::port() const { return impl_->port; }

void FakeServer::script(std::string method, std::string path, FakeReply reply, PathMatch match) {
    Route route{std::move(method), std::move(path), match, {}, nullptr};
    route.replies.push_back(std::move(reply));
    impl_->add_route(std::move(route));
}

void FakeServer::handle(std::string method, std::string path, FakeHandler handler, PathMatch match) {
    impl_->add_route(Route{std::move(method), std::move(path), match, {}, std::move(handler)});
}

void FakeServer::clear_routes() {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.clear();
}

std::vector<FakeRequest> FakeServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

bool FakeServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->wait(timeout, [&] { return impl_->requests.size() >= count; });
}

std::vector<FakeExchange> FakeServer::exchanges() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->exchanges;
}

std::size_t FakeServer::disconnects() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->disconnects;
}

bool FakeServer::wait_for_disconnects(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->wait(timeout, [&] { return impl_->disconnects >= count; });
}

std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> query_param(const std::string& query, const std::string& name) {
    std::size_t at = 0;
    while (at <= query.size()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        if (pair.rfind(name + "=", 0) == 0) {
            std::string raw = pair.substr(name.size() + 1);
            std::replace(raw.begin(), raw.end(), '+', ' ');
            return percent_decode(raw);
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace qv::fakes
