// The provider retry ladder as the NLI judge and the Voyage backend walk it: four attempts, waits of
// 5, 20 and 60 s between them, shortened in tests through the shared retry-wait scale; and the
// time bound of one attempt.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "backend/constants.hpp"
#include "backend/net/asio.hpp"
#include "backend/net/deadline.hpp"

namespace qv {

// Attempts per call: the first one plus Retries::PROVIDER_COUNT retries.
inline constexpr int PROVIDER_ATTEMPTS = Retries::PROVIDER_COUNT + 1;

// The ladder wait in seconds after failed attempt `failed_attempt` (0-based), clamped to the last
// entry of Retries::PROVIDER_BACKOFF_SECONDS.
double provider_backoff_seconds(int failed_attempt);

// Waits provider_backoff_seconds(failed_attempt), scaled by the process-wide retry-wait scale, on
// the calling coroutine's executor. Tells the observer (if any) the unscaled seconds first.
awaitable<void> wait_before_retry(int failed_attempt);

// Installs a function told the unscaled seconds of every retry wait this module starts, so tests
// can check the ladder without waiting it; an empty function removes it. Thread-safe.
void set_retry_wait_observer(std::function<void(double seconds)> observer);

}  // namespace qv
