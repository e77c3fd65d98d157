// Retry waits of the engine's ladders, and the one seam that shortens them in tests.
//
// Production code asks ladder_wait_seconds() for the ladder's entry and sleeps scaled_retry_wait()
// of it. The scale is 1.0 unless a test lowers it (usually to 0), so no test ever waits the real
// 5, 20 or 60 seconds while the ladder values themselves stay as built.
#pragma once

#include <chrono>
#include <span>

namespace qv {

// The wait after failed attempt `attempt` (0-based): ladder[min(attempt, size - 1)], or
// `empty_ladder_seconds` when the ladder is empty. A negative attempt counts as 0.
double ladder_wait_seconds(std::span<const double> ladder, int attempt,
                           double empty_ladder_seconds = 5.0);

// Process-wide factor applied to every real retry wait. Negative values count as 0. Thread-safe.
void set_retry_wait_scale(double factor);
double retry_wait_scale();

// How long to actually wait for `seconds` of ladder time: seconds × scale, rounded to milliseconds,
// never negative.
std::chrono::milliseconds scaled_retry_wait(double seconds);

// Sets the scale for the lifetime of the object and restores the previous one afterwards (tests).
class ScopedRetryWaitScale {
public:
    explicit ScopedRetryWaitScale(double factor);
    ~ScopedRetryWaitScale();
    ScopedRetryWaitScale(const ScopedRetryWaitScale&) = delete;
    ScopedRetryWaitScale& operator=(const ScopedRetryWaitScale&) = delete;

private:
    double previous_;
};

}  // namespace qv
