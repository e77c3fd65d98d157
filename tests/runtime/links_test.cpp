// Front-end links: the LAN address fallbacks and the port choice.
#include "backend/runtime/links.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include "backend/util/env.hpp"

namespace qv::runtime {
namespace {

struct ProbeReset {
    ~ProbeReset() {
        set_lan_probe({});
        set_served_frontend_port(0);
        qv::set_env("QUORVANE_LAN_ADDRESS", std::nullopt);
    }
};

TEST(FrontendLinks, LoopbackOrFailingProbesFallBackAndTheServedPortWins) {
    ProbeReset reset;
    struct Case {
        std::optional<std::string> probed;
        bool throws;
        std::optional<std::string> banner;
        std::string lan;
    };
    const Case cases[] = {
        {"192.168.1.20", false, "192.168.1.20", "192.168.1.20"},
        {"127.0.1.1", false, std::nullopt, "127.0.0.1"},
        {std::nullopt, false, std::nullopt, "127.0.0.1"},
        {"10.0.0.2", true, std::nullopt, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        set_lan_probe([&c](std::chrono::milliseconds) -> std::optional<std::string> {
            if (c.throws) throw std::runtime_error("no route");
            return c.probed;
        });
        EXPECT_EQ(probe_lan_ip(), c.banner);
        EXPECT_EQ(detect_lan_ip(), c.lan);
    }

    set_lan_probe([](std::chrono::milliseconds) { return std::optional<std::string>("192.168.1.20"); });
    EXPECT_EQ(session_deep_link("abc"), "http://192.168.1.20:5173/m/sessions/abc");
    set_served_frontend_port(8123);
    EXPECT_EQ(frontend_url("/?pair=t"), "http://192.168.1.20:8123/?pair=t");

    // A configured address wins over the probe; a blank one does not count.
    qv::set_env("QUORVANE_LAN_ADDRESS", " 10.9.0.1 ");
    EXPECT_EQ(detect_lan_ip(), "10.9.0.1");
    qv::set_env("QUORVANE_LAN_ADDRESS", "  ");
    EXPECT_EQ(detect_lan_ip(), "192.168.1.20");
    qv::set_env("QUORVANE_LAN_ADDRESS", std::nullopt);
}

}  // namespace
}  // namespace qv::runtime
