// Ladder lookup and the process-wide wait scale.
#include "backend/panel/retry_wait.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace qv {
namespace {

std::atomic<double> g_scale{1.0};

}  // namespace

double ladder_wait_seconds(std::span<const double> ladder, int attempt, double empty_ladder_seconds) {
    if (ladder.empty()) return empty_ladder_seconds;
    const std::size_t index = static_cast<std::size_t>(std::max(attempt, 0));
    return ladder[std::min(index, ladder.size() - 1)];
}

void set_retry_wait_scale(double factor) { g_scale.store(factor >= 0.0 ? factor : 0.0); }

double retry_wait_scale() { return g_scale.load(); }

std::chrono::milliseconds scaled_retry_wait(double seconds) {
    const double ms = std::max(seconds, 0.0) * retry_wait_scale() * 1000.0;
    return std::chrono::milliseconds(static_cast<long long>(std::llround(ms)));
}

ScopedRetryWaitScale::ScopedRetryWaitScale(double factor) : previous_(retry_wait_scale()) {
    set_retry_wait_scale(factor);
}

ScopedRetryWaitScale::~ScopedRetryWaitScale() { set_retry_wait_scale(previous_); }

}  // namespace qv
