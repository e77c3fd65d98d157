// The provider retry ladder as the NLI judge and the Voyage backend walk it: four attempts, waits of
// 5, 20 and 60 s between them, shortened in tests through the shared retry-wait scale; and the
// time bound of one attempt.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "backend/constants.hpp"
#include "backend/net/asio.hpp"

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

// Awaits `op` for at most `bound`: its value, or nothing when the bound ran out first (`op` is then
// cancelled and awaited to its end). An exception of `op` is rethrown as it is, and cancellation of
// the calling task throws boost::system::system_error(operation_aborted). Unlike the `||` operator,
// which waits for the first *successful* branch, a failing `op` ends the wait at once.
template <typename T>
awaitable<std::optional<T>> with_deadline(awaitable<T> op, std::chrono::milliseconds bound) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, bound);
    auto work = asio::co_spawn(executor, std::move(op), asio::deferred);
    auto wait = timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(work), std::move(wait));
    auto [order, error, value, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (order[0] == 1 && !timer_error) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::optional<T>(std::move(value));
}

}  // namespace qv
