// run_on_pool_cancellable: results and errors come back on the caller's loop, and a cancelled
// caller returns at once while its blocking work is still running.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <future>
#include <stdexcept>
#include <thread>

#include "backend/net/pool.hpp"

namespace qv {
namespace {

TEST(RunOnPoolCancellable, ResultsAndErrorsReturnOnTheCallersThread) {
    asio::thread_pool pool(1);
    asio::io_context ioc{1};
    std::thread::id resumed_on;
    std::optional<int> value;
    std::string error;
    auto task = [&]() -> awaitable<void> {
        auto work = [] { return 41 + 1; };
        value = co_await run_on_pool_cancellable(pool, std::move(work));
        resumed_on = std::this_thread::get_id();
        auto failing = []() -> int { throw std::runtime_error("no luck"); };
        try {
            co_await run_on_pool_cancellable(pool, std::move(failing));
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        auto nothing = [] {};
        co_await run_on_pool_cancellable(pool, std::move(nothing));
    };
    asio::co_spawn(ioc, task(), asio::detached);
    ioc.run();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    EXPECT_EQ(error, "no luck");
}

TEST(RunOnPoolCancellable, ACancelledCallerReturnsWhileTheWorkStillBlocks) {
    asio::thread_pool pool(1);
    asio::io_context ioc{1};
    std::promise<void> started;
    std::future<void> started_future = started.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto blocking = [&started, released] {
        started.set_value();
        released.wait();
        return 7;
    };
    asio::cancellation_signal signal;
    std::exception_ptr outcome;
    bool finished = false;
    asio::co_spawn(ioc, run_on_pool_cancellable(pool, std::move(blocking)),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) {
                       outcome = e;
                       finished = true;
                   }));
    // Once the work runs on the worker, the caller is cancelled from the loop.
    std::thread canceller([&] {
        started_future.wait();
        asio::post(ioc, [&] { signal.emit(asio::cancellation_type::terminal); });
    });
    // The loop runs dry although the work has not returned: nothing keeps it alive any more.
    ioc.run();
    canceller.join();
    EXPECT_TRUE(finished);
    ASSERT_TRUE(outcome);
    try {
        std::rethrow_exception(outcome);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    release.set_value();
    pool.join();
}

}  // namespace
}  // namespace qv
