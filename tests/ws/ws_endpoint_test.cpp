// The live-channel endpoint in the running application: its refusals (unknown channel; callers not on
// this machine without a valid token, including a foreign page in the user's own browser) and
// per-subscriber delivery, where a stalled client does not hold up another.
#include <gtest/gtest.h>

#include "backend/ws/ws_endpoint.hpp"
#include "tests/support/app_harness.hpp"

namespace qv {
namespace {

using test::AppHarness;
using test::HeaderList;
using test::WsClient;

// Waits (on the loop, without sleeping) until `count` subscribers listen on (session, channel).
void await_subscribers(AppHarness& h, const std::string& session, const std::string& channel, std::size_t count) {
    for (int i = 0; i < 100000; ++i) {
        const std::size_t n = h.on_loop([&] {
            // A probe event reaches exactly the subscribers that exist right now.
            return h.app().state().broker->publish(session, channel, json{{"probe", true}});
        });
        if (n >= count) return;
        std::this_thread::yield();
    }
    FAIL() << "subscribers never arrived";
}

// The next non-probe event a client receives.
json next_event(WsClient& ws) {
    for (;;) {
        auto text = ws.read_text();
        if (!text) throw std::runtime_error("connection closed");
        json event = json::parse(*text);
        if (!event.contains("probe")) return event;
    }
}

TEST(LiveChannels, RefusesUnknownChannelsAndCallersWithoutAToken) {
    AppHarness h;
    const std::string port = std::to_string(h.port());
    struct Case {
        const char* name;
        std::string target;
        HeaderList headers;
        std::string refusal;  // "" when accepted
    };
    const std::string no_token = "Missing or invalid token query parameter";
    const std::vector<Case> cases{
        {"unknown channel", "/ws/S1/bogus", {}, "Unknown channel 'bogus'"},
        {"LAN without token", "/ws/S1/main", AppHarness::lan(), no_token},
        {"LAN with a wrong token", "/ws/S1/main?token=wrong", AppHarness::lan(), no_token},
        {"foreign page in the local browser", "/ws/S1/main", {{"Origin", "http://evil.example"}}, no_token},
        {"rebinding host name", "/ws/S1/main", {{"Host", "evil.example:" + port}}, no_token},
        {"loopback", "/ws/S1/main", {}, ""},
        {"LAN with the token", "/ws/S1/context?token=" + h.token(), AppHarness::lan(), ""},
    };
    for (const auto& c : cases) {
        auto ws = h.websocket(c.target, c.headers);
        if (c.refusal.empty()) {
            const std::string path = c.target.substr(0, c.target.find('?'));
            const std::string channel = path.substr(path.rfind('/') + 1);
            await_subscribers(h, "S1", channel, 1);
            h.on_loop([&] { return h.app().state().broker->publish("S1", channel, json{{"n", 1}, {"text", "ü"}}); });
            EXPECT_EQ(next_event(*ws), (json{{"n", 1}, {"text", "ü"}})) << c.name;
            ws->close();
        } else {
            EXPECT_FALSE(ws->read_text().has_value()) << c.name;
            EXPECT_EQ(ws->close_code(), 1008) << c.name;
            EXPECT_EQ(ws->close_reason(), c.refusal) << c.name;
        }
    }
    // Every subscription went with its connection.
    for (int i = 0; i < 100000 && h.on_loop([&] { return h.app().state().broker->key_count(); }) > 0; ++i)
        std::this_thread::yield();
    EXPECT_EQ(h.on_loop([&] { return h.app().state().broker->key_count(); }), 0u);
}

TEST(LiveChannels, AStalledClientDoesNotHoldUpAnother) {
    AppHarness h;
    auto stalled = h.websocket("/ws/S1/main");
    auto reader = h.websocket("/ws/S1/main");
    await_subscribers(h, "S1", "main", 2);
    constexpr int EVENTS = 300;
    const std::string bulk(64 * 1024, 'x');
    // Published in bursts on the loop (publishing never waits for a reader); the reader keeps up with
    // every burst while the other client reads nothing at all.
    for (int burst = 0; burst < 3; ++burst) {
        h.on_loop([&] {
            for (int i = burst * 100 + 1; i <= burst * 100 + 100; ++i)
                h.app().state().broker->publish_main("S1", json{{"n", i}, {"bulk", bulk}});
            return 0;
        });
        for (int i = burst * 100 + 1; i <= burst * 100 + 100; ++i) ASSERT_EQ(next_event(*reader)["n"], i);
    }

    // The stalled client, read only now, gets the newest events in order (older ones may be dropped).
    int last = 0;
    while (last < EVENTS) {
        const int n = next_event(*stalled)["n"].get<int>();
        ASSERT_GT(n, last);
        last = n;
    }
}

}  // namespace
}  // namespace qv
