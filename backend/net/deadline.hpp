// A time bound on one awaitable operation that ends at the first completion of either kind.
// Asio's `||` operator waits for the first *successful* branch, so a failing operation would sit
// until the timer fired and its error would be lost; this helper rethrows the failure at once.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "backend/net/asio.hpp"

namespace qv {

// Awaits `op` for at most `bound`: its value, or nothing when the bound ran out first (`op` is then
// cancelled and awaited to its end). An exception of `op` is rethrown as it is; cancellation of the
// calling task throws boost::system::system_error(operation_aborted).
template <typename T>
awaitable<std::optional<T>> with_deadline(awaitable<T> op, std::chrono::steady_clock::duration bound) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, bound);
    auto [order, error, value, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (order[0] == 1 && !timer_error) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::optional<T>(std::move(value));
}

// The same for an operation without a value: true when it finished within the bound.
inline awaitable<bool> with_deadline(awaitable<void> op, std::chrono::steady_clock::duration bound) {
    auto wrapped = [](awaitable<void> inner) -> awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    };
    auto done = co_await with_deadline(wrapped(std::move(op)), bound);
    co_return done.has_value();
}

}  // namespace qv
