// The store's queued writes: made in the order asked for, seen by every read that follows, and in
// order with the synchronous writes.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "backend/storage/write_queue.hpp"
#include "support.hpp"
#include "tests/support/writer_hold.hpp"

namespace qv {
namespace {

using testing_support::read_bytes;
using testing_support::StoreTest;

namespace fs = std::filesystem;

using test::WriterHold;

class QueuedWrites : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        store().create_session({{"id", "S1"}, {"status", "new"}});
        store().create_stream("S1", {{"id", "main"}});
    }

    // Records how queued writes ended, in the order they were told.
    Persistence::WriteDone note(int n) {
        return [this, n](std::exception_ptr error) {
            std::lock_guard lock(mutex_);
            ended_.emplace_back(n, error != nullptr);
        };
    }
    std::vector<std::pair<int, bool>> ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    static Message message(const std::string& id) {
        return Message::from_dict(json{{"id", id},
                                       {"timestamp", "2026-01-01T00:00:0" + id.substr(1) + "Z"},
                                       {"phase", 3},
                                       {"round", 1},
                                       {"model_name", "claude"},
                                       {"role", "critique"},
                                       {"stream_id", "main"},
                                       {"session_id", "S1"},
                                       {"content_full", "text " + id}});
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, bool>> ended_;
};

TEST_F(QueuedWrites, AppendsLandInOrderAndEveryReadSeesThoseQueuedBeforeIt) {
    const fs::path journal = store().stream_dir("S1", "main") / "short_tails.jsonl";
    std::vector<json> expected;
    for (int batch = 0; batch < 4; ++batch) {
        {
            // The writer is held while a batch is queued, so each read below finds writes pending.
            WriterHold hold(store().icloud_dir() / "elsewhere");
            for (int i = 0; i < 10; ++i) {
                const int n = batch * 10 + i;
                store().queue_append_jsonl("S1", "main", "short_tails.jsonl", json{{"n", n}}, note(n));
                expected.push_back(json{{"n", n}});
            }
            hold.release();
            EXPECT_EQ(store().read_jsonl("S1", "main", "short_tails.jsonl"), expected) << "batch " << batch;
        }
        // A synchronous append goes behind the queued ones, never between them.
        store().append_short_tail("S1", "main", json{{"sync", batch}});
        expected.push_back(json{{"sync", batch}});
    }
    EXPECT_EQ(store().read_jsonl("S1", "main", "short_tails.jsonl"), expected);
    std::string lines;
    for (const auto& entry : expected) lines += dump_line(entry) + "\n";
    EXPECT_EQ(store().decrypt(read_bytes(journal)), lines);  // byte for byte what the synchronous form writes

    const auto told = ended();
    ASSERT_EQ(told.size(), 40u);
    for (int n = 0; n < 40; ++n) EXPECT_EQ(told[n], std::make_pair(n, false));
}

TEST_F(QueuedWrites, ListingsRecordsAndErrorsFollowTheQueue) {
    {
        WriterHold hold(store().icloud_dir() / "elsewhere");
        for (const char* id : {"m1", "m2", "m3"}) store().queue_append_message("S1", "main", 1, message(id), note(id[1] - '0'));
        // Immutable messages: the second write of m2 fails, on the writer, and says so through its callback.
        store().queue_append_message("S1", "main", 1, message("m2"), note(4));
        store().queue_update_session("S1", json{{"status", "phase3"}}, note(5));
        hold.release();
        std::vector<std::string> ids;
        for (const Message& m : store().list_round_messages("S1", "main", 1)) ids.push_back(m.id);
        EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m3"}));
        EXPECT_EQ(store().load_session("S1")["status"], "phase3");
    }
    // The synchronous update reads the queued one's result and writes after it.
    EXPECT_EQ(store().update_session("S1", json{{"title", "t"}}), (json{{"id", "S1"}, {"status", "phase3"}, {"title", "t"}}));
    EXPECT_EQ(ended(), (std::vector<std::pair<int, bool>>{{1, false}, {2, false}, {3, false}, {4, true}, {5, false}}));

    // Ids that name nothing are refused before anything is queued.
    EXPECT_THROW(store().queue_append_message("S1", "main", 1, message("../x"), note(6)), RecordNotFound);
    EXPECT_THROW(store().queue_append_jsonl("S1", "main", "a/b", json{{"n", 1}}, note(7)), RecordNotFound);
    EXPECT_THROW(store().queue_update_session("..", json{{"n", 1}}, note(8)), SessionNotFound);
    EXPECT_EQ(ended().size(), 5u);
}

}  // namespace
}  // namespace qv
