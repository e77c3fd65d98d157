// The rotation engine's turn attempts: a failing turn ends its attempt at once instead of sitting
// until the hard ceiling, and the skip rules follow the kind of failure.
#include <gtest/gtest.h>

#include "backend/engine/rotation.hpp"
#include "backend/panel/errors.hpp"
#include "backend/panel/retry_wait.hpp"

namespace qv {
namespace {

struct Case {
    const char* name;
    bool config_error;      // ModelConfigError: permanent skip without retry
    int expected_attempts;  // how many times the turn ran
};

TEST(RotationTurns, FailuresEndTheirAttemptAtOnceUnderAnHourLongCeiling) {
    ScopedRetryWaitScale no_waits(0.0);
    for (const Case& c : {Case{"config error", true, 1}, Case{"transient error", false, 4}}) {
        PanelMemberConfig seat;
        seat.name = "A";
        seat.model = "m";
        seat.role = "r";
        Phase3Config phase3;
        // With the `||` race a throwing turn waited out this ceiling; ctest's time-out would catch it.
        phase3.hard_timeout_seconds = 3600;
        RotationEngine engine({seat}, phase3);

        int attempts = 0;
        std::optional<bool> ok;
        asio::io_context ioc;
        asio::co_spawn(
            ioc,
            [&]() -> awaitable<void> {
                ok = co_await engine.run_turn(seat, [&]() -> awaitable<void> {
                    ++attempts;
                    if (c.config_error) throw ModelConfigError("bad request");
                    throw ModelError("upstream 503");
                    co_return;
                });
            },
            asio::detached);
        ioc.run();
        ASSERT_TRUE(ok.has_value()) << c.name;
        EXPECT_FALSE(*ok) << c.name;
        EXPECT_EQ(attempts, c.expected_attempts) << c.name;
        EXPECT_EQ(engine.consecutive_skips("A"), 1) << c.name;
    }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

std::vector<std::string> names(const std::vector<PanelMemberConfig>& seats) {
    std::vector<std::string> out;
    for (const auto& s : seats) out.push_back(s.name);
    return out;
}

std::vector<PanelMemberConfig> panel_of(std::initializer_list<const char*> names) {
    std::vector<PanelMemberConfig> panel;
    for (const char* n : names) {
        PanelMemberConfig s;
        s.name = n;
        panel.push_back(s);
    }
    return panel;
}

TEST(RotationOrder, RotatesByAbsoluteRoundOrStaysFixed) {
    struct Case {
        std::vector<PanelMemberConfig> panel;
        RotationStrategy strategy;
        int round;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {panel_of({"A", "B", "C"}), RotationStrategy::rotating, 1, {"A", "B", "C"}},
        {panel_of({"A", "B", "C"}), RotationStrategy::rotating, 2, {"B", "C", "A"}},
        {panel_of({"A", "B", "C"}), RotationStrategy::rotating, 4, {"A", "B", "C"}},
        {panel_of({"A", "B", "C"}), RotationStrategy::rotating, 5, {"B", "C", "A"}},  // a resumed debate
        {panel_of({"A", "B", "C", "D"}), RotationStrategy::rotating, 6, {"B", "C", "D", "A"}},
        {panel_of({"A", "B", "C"}), RotationStrategy::fixed, 2, {"A", "B", "C"}},
        {panel_of({"A", "B", "C"}), RotationStrategy::fixed, 7, {"A", "B", "C"}},
    };
    for (const auto& c : cases) {
        Phase3Config config;
        config.rotation = c.strategy;
        EXPECT_EQ(names(RotationEngine(c.panel, config).order_for_round(c.round)), c.expected) << c.round;
    }
}

TEST(RotationTurns, RetriesAnnounceTheLadderAndSuccessResetsTheSkips) {
    ScopedRetryWaitScale no_waits(0.0);
    Phase3Config config;
    auto panel = panel_of({"A", "B"});
    RotationEngine engine(panel, config);
    std::vector<std::pair<int, std::string>> retries;
    std::vector<std::string> skips;
    int attempts = 0;
    int fail_first = 0;
    asio::io_context ioc;
    auto turn = [&]() -> awaitable<void> {
        ++attempts;
        if (attempts <= fail_first) throw ModelAuthError("Anthropic rejected the key (401)");
        co_return;
    };
    auto once = [&](int failing) {
        attempts = 0;
        fail_first = failing;
        std::optional<bool> ok;
        asio::co_spawn(ioc, [&]() -> awaitable<void> {
            ok = co_await engine.run_turn(
                panel[0], turn,
                [&](std::string, int attempt, int total, std::string error) -> awaitable<void> {
                    EXPECT_EQ(total, 4);
                    retries.emplace_back(attempt, error);
                    co_return;
                },
                [&](std::string, std::string error) -> awaitable<void> {
                    skips.push_back(error);
                    co_return;
                });
        }, asio::detached);
        ioc.restart();
        ioc.run();
        return *ok;
    };
    EXPECT_FALSE(once(4));
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_EQ(retries[0], (std::pair<int, std::string>{1, "ModelAuthError: Anthropic rejected the key (401)"}));
    EXPECT_EQ(retries[2].first, 3);
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_EQ(skips[0], "exhausted 4 attempts: ModelAuthError: Anthropic rejected the key (401)");
    EXPECT_EQ(engine.consecutive_skips("A"), 1);

    EXPECT_FALSE(once(4));
    EXPECT_TRUE(once(2));  // succeeds on the third attempt
    EXPECT_EQ(engine.consecutive_skips("A"), 0);
    EXPECT_EQ(RotationEngine::retry_delay_seconds(1), 60);
    EXPECT_EQ(RotationEngine::retry_delay_seconds(2), 120);
    EXPECT_EQ(RotationEngine::retry_delay_seconds(3), 300);
    EXPECT_EQ(RotationEngine::retry_delay_seconds(9), 300);

    for (int i = 0; i < 3; ++i) once(4);
    EXPECT_TRUE(engine.is_impaired("A"));
    EXPECT_EQ(engine.impaired_names(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(names(engine.active_members()), (std::vector<std::string>{"B"}));
    EXPECT_FALSE(engine.all_impaired());
}

}  // namespace
}  // namespace qv
