// Short names for the Asio pieces every asynchronous module uses. Light: no Beast here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {

namespace asio = boost::asio;

template <typename T = void>
using awaitable = asio::awaitable<T>;

// Runs `fn()` on the worker pool and resumes the calling coroutine on its own executor with the
// result. Exceptions thrown by `fn` are rethrown in the caller.
//
// g++ 12 trap: a lambda with captures written as a temporary inside a co_await expression has its
// captures destroyed twice (double free). Name such a lambda in its own statement first, here and
// in callers: `auto work = [x] { ... }; co_await run_on_pool(pool, std::move(work));`.
template <typename Fn>
auto run_on_pool(asio::thread_pool& pool, Fn fn) -> awaitable<decltype(fn())> {
    using R = decltype(fn());
    auto task = [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); };
    auto op = asio::co_spawn(pool.get_executor(), std::move(task), asio::use_awaitable);
    co_return co_await std::move(op);
}

}  // namespace qv
