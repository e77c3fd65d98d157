// Waiting on the worker pool from a coroutine that may be cancelled: the wait ends with the
// cancellation, while the blocking work finishes on its own.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "backend/net/asio.hpp"

namespace qv {

namespace detail {

// The waiting side of one run_on_pool_cancellable call, shared by the caller's cancellation handler, the worker
// and the loop. Whoever takes the handler first completes the call; the others find it gone.
template <typename Result>
struct PoolCall {
    using Handler = asio::any_completion_handler<void(std::exception_ptr, std::optional<Result>)>;
    std::mutex mutex;
    std::optional<Handler> handler;
    asio::any_io_executor loop;
    asio::any_io_executor loop_work;  // keeps the caller's loop running while it waits
    asio::cancellation_slot slot;

    std::optional<Handler> take() {
        std::lock_guard lock(mutex);
        std::optional<Handler> out;
        out.swap(handler);
        if (out) loop_work = asio::any_io_executor();
        return out;
    }
    bool waiting() {
        std::lock_guard lock(mutex);
        return handler.has_value();
    }
};

// Keeps `handler` in `call` until someone completes the call. A cancellation through the handler's
// slot takes it first and resumes the caller on its loop with system_error(operation_aborted).
template <typename Result, typename Handler>
void hold_handler(const std::shared_ptr<PoolCall<Result>>& call, Handler handler) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    call->handler.emplace(std::move(handler));
    if (!slot.is_connected()) return;
    call->slot = slot;
    slot.assign([call](asio::cancellation_type) {
        // Taken here, so the other side sees at once that nobody waits any more.
        auto taken = call->take();
        if (!taken) return;
        auto resume = [handler = std::move(*taken)]() mutable {
            std::move(handler)(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                               std::nullopt);
        };
        asio::post(call->loop, std::move(resume));
    });
}

// Completes the call (on the loop) unless someone already has.
template <typename Result>
void complete_call(const std::shared_ptr<PoolCall<Result>>& call, std::exception_ptr error, std::optional<Result> value) {
    auto handler = call->take();
    if (!handler) return;
    if (call->slot.is_connected()) call->slot.clear();
    std::move(*handler)(error, std::move(value));
}

}  // namespace detail

// Runs `fn()` on the worker pool and resumes the calling coroutine on its own executor with the
// result. Exceptions thrown by `fn` are rethrown in the caller. When the calling task is cancelled
// meanwhile, the call returns at once with system_error(operation_aborted): `fn` runs on to its end on
// the worker (a blocking call cannot be interrupted from outside; work that must stop early checks a
// flag of its own) and its result is dropped. So a task never hangs on the pool past its cancellation,
// and the loop is not kept alive by work nobody waits for. Use it for every wait on the pool inside a
// task that can be stopped.
//
// g++ 12 trap: a lambda with captures written as a temporary inside a co_await expression has its
// captures destroyed twice (double free). Name such a lambda in its own statement first:
// `auto work = [x] { ... }; co_await run_on_pool_cancellable(pool, std::move(work));`.
template <typename Fn>
auto run_on_pool_cancellable(asio::thread_pool& pool, Fn fn) -> awaitable<decltype(fn())> {
    using R = decltype(fn());
    using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Call = detail::PoolCall<Result>;
    auto call = std::make_shared<Call>();
    call->loop = co_await asio::this_coro::executor;
    call->loop_work = asio::prefer(call->loop, asio::execution::outstanding_work.tracked);

    auto initiate = [call, &pool, fn = std::move(fn)](auto handler) mutable {
        detail::hold_handler(call, std::move(handler));
        auto work = [call, fn = std::move(fn)]() mutable {
            std::exception_ptr error;
            std::optional<Result> value;
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    value.emplace();
                } else {
                    value.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
            // Nobody waits after a cancellation: the loop may be gone, so nothing is posted to it.
            if (!call->waiting()) return;
            auto deliver = [call, error, value = std::move(value)]() mutable {
                detail::complete_call(call, error, std::move(value));
            };
            asio::post(call->loop, std::move(deliver));
        };
        asio::post(pool, std::move(work));
    };
    std::optional<Result> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
            std::move(initiate), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace qv
