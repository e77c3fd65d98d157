// Waiting for the store's queued writes from a task on the loop: the loop stays free meanwhile, a
// write's error reaches the task, and a stopped task leaves its write whole. The binary's environment
// provides the keychain.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <future>

#include "backend/engine/async_util.hpp"
#include "backend/storage/write_queue.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/writer_hold.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

using test::WriterHold;

class StoreWrites : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv-store-writes-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        store_ = Persistence(dir_);
        store_.create_session({{"id", "S1"}});
        store_.create_stream("S1", {{"id", "main"}});
    }
    void TearDown() override { fs::remove_all(dir_); }

    awaitable<void> append(int n) {
        auto queue = [this, n](Persistence::WriteDone done) {
            store_.queue_append_jsonl("S1", "main", INTERRUPTS_FILE, json{{"n", n}}, std::move(done));
        };
        co_await await_store_write(std::move(queue));
    }

    fs::path dir_;
    Persistence store_{fs::path("/nonexistent")};
};

TEST_F(StoreWrites, TheLoopRunsWhileAWriteIsPendingAndTheTaskResumesOnceItIsStored) {
    asio::io_context ioc{1};
    WriterHold hold(dir_ / "elsewhere");
    bool appended = false;
    std::vector<json> seen_after;
    asio::co_spawn(ioc, [&]() -> awaitable<void> {
        co_await append(1);
        appended = true;
        seen_after = store_.read_jsonl("S1", "main", INTERRUPTS_FILE);
    }, asio::detached);
    // The loop gets to other work while the write waits behind the held writer: this handler runs,
    // sees the task still waiting, and only then lets the writer go.
    asio::post(ioc, [&] {
        EXPECT_FALSE(appended);
        hold.release();
    });
    ioc.run();
    EXPECT_TRUE(appended);
    EXPECT_EQ(seen_after, (std::vector<json>{{{"n", 1}}}));
}

TEST_F(StoreWrites, AWritesErrorIsThrownInTheWaitingTask) {
    const Message message = Message::from_dict(json{{"id", "m1"}, {"timestamp", "t"}, {"phase", 3}, {"round", 1},
                                                    {"model_name", "claude"}, {"role", "critique"}, {"stream_id", "main"},
                                                    {"session_id", "S1"}, {"content_full", "x"}});
    auto write = [&]() -> awaitable<void> {
        auto queue = [&](Persistence::WriteDone done) {
            store_.queue_append_message("S1", "main", 1, message, std::move(done));
        };
        co_await await_store_write(std::move(queue));
    };
    test::run(write());
    EXPECT_THROW(test::run(write()), AlreadyExists);  // messages are immutable
    auto refused = [&]() -> awaitable<void> {
        auto queue = [&](Persistence::WriteDone done) {
            store_.queue_append_jsonl("S1", "main", "../escape", json{{"n", 1}}, std::move(done));
        };
        co_await await_store_write(std::move(queue));
    };
    EXPECT_THROW(test::run(refused()), RecordNotFound);
}

TEST_F(StoreWrites, AStoppedTaskReturnsAtOnceAndItsWriteLandsWhole) {
    asio::io_context ioc{1};
    WriterHold hold(dir_ / "elsewhere");
    asio::cancellation_signal stop;
    std::exception_ptr ended;
    bool done = false;
    asio::co_spawn(ioc, append(7), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                       ended = e;
                       done = true;
                   }));
    // Stopped while its write is still queued behind the held writer: the task ends without it.
    asio::post(ioc, [&] { stop.emit(asio::cancellation_type::terminal); });
    ioc.run();
    ASSERT_TRUE(done);
    ASSERT_TRUE(ended);
    try {
        std::rethrow_exception(ended);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The write goes on; the next read waits for it and finds it whole, once.
    hold.release();
    EXPECT_EQ(store_.read_jsonl("S1", "main", INTERRUPTS_FILE), (std::vector<json>{{{"n", 7}}}));
    test::run(append(8));
    EXPECT_EQ(store_.read_jsonl("S1", "main", INTERRUPTS_FILE), (std::vector<json>{{{"n", 7}}, {{"n", 8}}}));
}

}  // namespace
}  // namespace qv
