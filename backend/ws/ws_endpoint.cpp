// Refusals, the subscription's lifetime and the send loop of the live-channel endpoint.
#include "backend/ws/ws_endpoint.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "backend/util/json.hpp"
#include "backend/util/log.hpp"

namespace qv {
namespace {

const LogChannel& log() {
    static const LogChannel channel("ws");
    return channel;
}

// Removes the subscription however the connection ends.
struct SubscriptionGuard {
    WebSocketBroker& broker;
    std::shared_ptr<Subscription> subscription;
    ~SubscriptionGuard() { broker.unsubscribe(subscription); }
};

awaitable<void> forward_events(WebSocketConnection& connection, std::shared_ptr<Subscription> subscription) {
    for (;;) {
        Event event = co_await subscription->receive();
        co_await connection.send_text(dump_compact(*event));
    }
}

// Reads and drops client messages; returns when the client has closed or gone.
awaitable<void> until_client_gone(WebSocketConnection& connection) {
    for (;;) {
        // Kept out of the loop condition: g++ 12 mis-compiles a co_await there.
        std::optional<std::string> message = co_await connection.receive();
        if (!message) co_return;
    }
}

}  // namespace

WebSocketHandler make_live_channel_endpoint(WebSocketBroker& broker, LiveChannelChecks checks) {
    return [&broker, checks = std::move(checks)](WebSocketConnection& connection) -> awaitable<void> {
        const RequestHead& head = connection.request();
        const std::string session_id = head.path_param("session_id");
        const std::string channel = head.path_param("channel");

        if (!is_channel(channel)) {
            co_await connection.close(WS_CLOSE_POLICY_VIOLATION, "Unknown channel '" + channel + "'");
            co_return;
        }
        const bool local = checks.is_local_caller && checks.is_local_caller(head);
        if (!local && !(checks.token_is_valid && checks.token_is_valid(connection))) {
            log().warning("WebSocket rejected (bad token): session={} channel={} peer={}", session_id, channel,
                          head.peer_host);
            co_await connection.close(WS_CLOSE_POLICY_VIOLATION, "Missing or invalid token query parameter");
            co_return;
        }

        // Subscribed before the handshake answer goes out, so a client that starts a run as soon as
        // its connection is open misses none of the run's first events.
        SubscriptionGuard guard{broker, broker.subscribe(session_id, channel)};
        co_await connection.accept();
        log().info("WebSocket connected: session={} channel={}", session_id, channel);
        // Whichever ends first (a failed send, the client's close, the server stopping) ends the
        // other; their errors only say that the client has gone.
        auto executor = co_await asio::this_coro::executor;
        auto ended = co_await asio::experimental::make_parallel_group(
                         asio::co_spawn(executor, forward_events(connection, guard.subscription), asio::deferred),
                         asio::co_spawn(executor, until_client_gone(connection), asio::deferred))
                         .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)ended;
        log().info("WebSocket disconnected: session={} channel={}", session_id, channel);
    };
}

}  // namespace qv
