// Broker queues: drop-oldest bounds, fan-out, key clean-up and waking a waiting receiver.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "backend/ws/broker.hpp"

namespace qv {
namespace {

json numbered(int n) { return json{{"n", n}}; }

TEST(Broker, SlowSubscriberKeepsTheNewest256InOrder) {
    asio::io_context ioc;
    WebSocketBroker broker(ioc.get_executor());
    auto slow = broker.subscribe("S", "main");
    auto other = broker.subscribe("S", "main");
    for (int i = 1; i <= 300; ++i) EXPECT_EQ(broker.publish_main("S", numbered(i)), 2u);
    EXPECT_EQ(slow->pending(), 256u);

    std::vector<int> got;
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            for (int i = 0; i < 256; ++i) got.push_back((*co_await slow->receive())["n"].get<int>());
        },
        asio::detached);
    ioc.run();
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got.front(), 45);
    EXPECT_EQ(got.back(), 300);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // The other subscriber's queue is its own.
    EXPECT_EQ(other->pending(), 256u);
}

TEST(Broker, NobodyListeningKeepsNothingAndKeysGoAway) {
    asio::io_context ioc;
    WebSocketBroker broker(ioc.get_executor());
    EXPECT_EQ(broker.publish("S", "phase", numbered(1)), 0u);
    EXPECT_EQ(broker.key_count(), 0u);
    auto a = broker.subscribe("S", "phase");
    auto b = broker.subscribe("S", "phase");
    auto c = broker.subscribe("T", "phase");
    EXPECT_EQ(broker.key_count(), 2u);
    broker.unsubscribe(a);
    EXPECT_EQ(broker.key_count(), 2u);
    broker.unsubscribe(b);
    broker.unsubscribe(b);  // twice is harmless
    EXPECT_EQ(broker.key_count(), 1u);
    EXPECT_EQ(broker.publish("S", "phase", numbered(2)), 0u);
    EXPECT_EQ(broker.publish("T", "phase", numbered(3)), 1u);
}

TEST(Broker, WaitingReceiverWakesOnPublishAndCancelEndsTheWait) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ioc;
    WebSocketBroker broker(ioc.get_executor());
    auto sub = broker.subscribe("S", "context");
    int received = -1;
    bool cancelled_cleanly = false;
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            received = (*co_await sub->receive())["n"].get<int>();
            // Nothing more arrives: a short timer wins the race and cancels the receive.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            auto r = co_await (sub->receive() || t.async_wait(asio::use_awaitable));
            cancelled_cleanly = r.index() == 1;
        },
        asio::detached);
    asio::post(ioc, [&] { broker.publish_context("S", numbered(7)); });
    ioc.run();
    EXPECT_EQ(received, 7);
    EXPECT_TRUE(cancelled_cleanly);
}

}  // namespace
}  // namespace qv
