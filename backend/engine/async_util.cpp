// Cancellation queries and sleeping on the engine's loop.
#include "backend/engine/async_util.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace qv {

awaitable<bool> task_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

awaitable<void> throw_if_task_cancelled() {
    // The state is read into a local first: g++ 12 mis-compiles a co_await inside the condition of
    // a throwing if.
    auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qv
