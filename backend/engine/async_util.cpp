// Cancellation queries, sleeping on the engine's loop, and waiting for queued store writes.
#include "backend/engine/async_util.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "backend/net/pool.hpp"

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

awaitable<void> await_store_write(std::function<void(Persistence::WriteDone)> queue) {
    // The same hand-over as a wait on the worker pool: whoever takes the handler first (the write's
    // end, posted to the loop, or the task's stop) completes the wait.
    using Call = detail::PoolCall<std::monostate>;
    auto call = std::make_shared<Call>();
    call->loop = co_await asio::this_coro::executor;
    call->loop_work = asio::prefer(call->loop, asio::execution::outstanding_work.tracked);

    auto initiate = [call, queue = std::move(queue)](auto handler) mutable {
        detail::hold_handler(call, std::move(handler));
        auto complete = [call](std::exception_ptr error) { detail::complete_call(call, error, std::optional<std::monostate>(std::in_place)); };
        Persistence::WriteDone done = [call, complete](std::exception_ptr error) {
            // Nobody waits after a stop: the loop may be gone, so nothing is posted to it.
            if (!call->waiting()) return;
            asio::post(call->loop, [complete, error] { complete(error); });
        };
        try {
            queue(std::move(done));
        } catch (...) {
            // Refused before anything was queued (a bad id, no key): the wait ends with that error.
            asio::post(call->loop, [complete, error = std::current_exception()] { complete(error); });
        }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<std::monostate>)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace qv
