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

}  // namespace qv
