// Holds the store's writer thread in a job of its own until released, so that writes queued meanwhile
// are still pending while a test reads, waits or cancels.
#pragma once

#include <filesystem>
#include <future>

#include "backend/storage/write_queue.hpp"

namespace qv::test {

class WriterHold {
public:
    explicit WriterHold(const std::filesystem::path& target) {
        std::shared_future<void> gate = open_.get_future().share();
        WriteQueue::shared().submit(target, [gate] { gate.wait(); }, nullptr);
    }
    ~WriterHold() { release(); }
    WriterHold(const WriterHold&) = delete;
    WriterHold& operator=(const WriterHold&) = delete;

    void release() {
        if (released_) return;
        released_ = true;
        open_.set_value();
    }

private:
    std::promise<void> open_;
    bool released_ = false;
};

}  // namespace qv::test
