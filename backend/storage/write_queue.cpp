// The store's writer thread and the waits that keep reads and synchronous writes in order with it.
#include "backend/storage/write_queue.hpp"

#include <pthread.h>

#include <cstdlib>
#include <future>

namespace qv {

namespace fs = std::filesystem;

namespace {

thread_local bool running_job = false;

// One spelling per file, so that a pending target and a read of it compare equal.
std::string key_of(const fs::path& path) { return path.lexically_normal().native(); }

// Marks the calling thread as running a job for the job's duration.
class InJob {
public:
    InJob() : outer_(running_job) { running_job = true; }
    ~InJob() { running_job = outer_; }
    InJob(const InJob&) = delete;
    InJob& operator=(const InJob&) = delete;

private:
    bool outer_;
};

}  // namespace

WriteQueue& WriteQueue::shared() {
    // Never destroyed: the writes still queued at exit are finished by the exit handler that the
    // first queued write registers (see start), which runs before the key cache and the crypto
    // library it needs are torn down, as those were set up before any write could be queued.
    static WriteQueue* queue = new WriteQueue;
    return *queue;
}

WriteQueue::~WriteQueue() { stop(); }

void WriteQueue::start() {
    std::call_once(started_, [this] {
        thread_ = std::thread([this] { work(); });
        if (this == &shared()) std::atexit([] { shared().stop(); });
    });
}

void WriteQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        stopping_ = true;
    }
    work_ready_.notify_all();
    thread_.join();
}

bool WriteQueue::in_job() noexcept { return running_job; }

void WriteQueue::submit(fs::path target, Job job, Done done) {
    start();
    std::string key = key_of(target);
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            // Past the exit handler nothing is left to run it: write here instead.
            lock.unlock();
            std::exception_ptr error;
            try {
                InJob in_job;
                job();
            } catch (...) {
                error = std::current_exception();
            }
            if (done) done(error);
            return;
        }
        ++pending_[key];
        queue_.push_back(Item{std::move(key), std::move(job), std::move(done)});
    }
    work_ready_.notify_one();
}

void WriteQueue::run(fs::path target, const Job& job) {
    if (running_job) {
        job();
        return;
    }
    std::string key = key_of(target);
    std::unique_lock lock(mutex_);
    if (queue_.empty() && !busy_) {
        // Nothing to wait for: write here, without a trip to the writer thread, while anything
        // queued meanwhile waits behind this write.
        busy_ = true;
        ++pending_[key];
        lock.unlock();
        struct Finish {
            WriteQueue& queue;
            const std::string& key;
            ~Finish() { queue.finished(key); }
        } finish{*this, key};
        InJob in_job;
        job();
        return;
    }
    lock.unlock();
    std::promise<void> ended;
    std::future<void> result = ended.get_future();
    Done done = [&ended](std::exception_ptr error) {
        if (error)
            ended.set_exception(error);
        else
            ended.set_value();
    };
    submit(std::move(target), job, std::move(done));
    result.get();
}

void WriteQueue::settle(const fs::path& path) {
    if (running_job) return;
    std::unique_lock lock(mutex_);
    if (pending_.empty()) return;
    const std::string key = key_of(path);
    settled_.wait(lock, [&] { return !pending_under(key); });
}

bool WriteQueue::pending_under(const std::string& path) const {
    for (const auto& [target, count] : pending_) {
        if (target.size() < path.size() || target.compare(0, path.size(), path) != 0) continue;
        if (target.size() == path.size() || target[path.size()] == '/' || path.ends_with('/')) return true;
    }
    return false;
}

void WriteQueue::finished(const std::string& target) {
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
        if (auto it = pending_.find(target); it != pending_.end() && --it->second == 0) pending_.erase(it);
    }
    settled_.notify_all();
    work_ready_.notify_one();
}

void WriteQueue::work() {
    ::pthread_setname_np(::pthread_self(), "qv-store");
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [&] { return (!queue_.empty() && !busy_) || (stopping_ && queue_.empty() && !busy_); });
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        std::exception_ptr error;
        try {
            InJob in_job;
            item.job();
        } catch (...) {
            error = std::current_exception();
        }
        finished(item.target);
        try {
            if (item.done) item.done(error);
        } catch (...) {
            // A waiter that cannot be told is one that no longer waits; the write itself is done.
        }
    }
}

}  // namespace qv
