// The store's writer: one thread that makes the store's file writes in the order they were asked for,
// so that the event loop can hand a write over (encryption, write, fsync, rename) and wait for it
// without spending its own time on it.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace qv {

class WriteQueue {
public:
    using Job = std::function<void()>;
    // Told how the job ended: null, or what it threw. Runs on the thread that ran the job, after the
    // job's target stopped counting as pending.
    using Done = std::function<void(std::exception_ptr)>;

    // The process's queue. Its thread starts with the first queued write; every write queued before
    // the process exits is finished first.
    static WriteQueue& shared();

    WriteQueue() = default;
    // Finishes the queued writes and ends the thread.
    ~WriteQueue();
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // Queues `job`, which writes `target` (a file, or files under that folder), behind every write
    // queued or running; `done` is called once it has ended. Throws only bad_alloc.
    void submit(std::filesystem::path target, Job job, Done done);

    // Runs `job` after every write queued before it and waits for it; later writes wait for it in
    // turn. It runs on the calling thread when nothing is queued or running (and when called from a
    // job). Rethrows what the job throws.
    void run(std::filesystem::path target, const Job& job);

    // Waits until no queued or running write targets `path` or anything under it, so a read that
    // follows sees every write asked for before. Returns at once when called from a job.
    void settle(const std::filesystem::path& path);

    // True while the calling thread runs a job (on the writer or inline through run).
    static bool in_job() noexcept;

private:
    struct Item {
        std::string target;
        Job job;
        Done done;
    };

    void start();
    void stop();
    void work();
    void finished(const std::string& target);  // takes the lock
    bool pending_under(const std::string& path) const;

    std::mutex mutex_;
    std::condition_variable work_ready_;  // an item can start, or the queue stops
    std::condition_variable settled_;     // a job ended
    std::deque<Item> queue_;
    std::unordered_map<std::string, int> pending_;  // target -> jobs queued or running for it
    bool busy_ = false;                             // a job is running, here or inline
    bool stopping_ = false;
    std::once_flag started_;
    std::thread thread_;
};

}  // namespace qv
