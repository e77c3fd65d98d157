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
