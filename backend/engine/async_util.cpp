// Cancellation queries, sleeping and the one-shot event on the engine's loop.
#include "backend/engine/async_util.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

namespace qv {

awaitable<bool> task_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

awaitable<void> throw_if_task_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

AsyncEvent::AsyncEvent(asio::any_io_executor executor) : timer_(std::move(executor)) {
    timer_.expires_at(asio::steady_timer::time_point::max());
}

void AsyncEvent::set() {
    set_ = true;
    timer_.cancel();
}

awaitable<void> AsyncEvent::wait() {
    while (!set_) {
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A wake-up without set() is this task's own cancellation.
        if (!set_) co_await throw_if_task_cancelled();
    }
}

awaitable<bool> AsyncEvent::wait_for(std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    if (set_) co_return true;
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    co_await (wait() || deadline.async_wait(asio::use_awaitable));
    co_return set_;
}

}  // namespace qv
