// Running one coroutine to its end on a loop of its own, for tests of code that is awaited.
#pragma once

#include <boost/asio/use_future.hpp>

#include "backend/net/asio.hpp"

namespace qv::test {

// Runs the awaitable on a fresh single-threaded loop and returns its result (or throws its error).
template <typename T>
T run(awaitable<T> task) {
    asio::io_context ioc{1};
    auto future = asio::co_spawn(ioc, std::move(task), asio::use_future);
    ioc.run();
    return future.get();
}

}  // namespace qv::test
