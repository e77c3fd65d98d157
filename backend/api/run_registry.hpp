// The registry of running debate tasks: at most one task per (session, stream), queries over them,
// and cancellation. Everything runs on the loop, so no locks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/net/asio.hpp"
#include "backend/util/json.hpp"

namespace qv {

class RunRegistry {
public:
    // Tasks run on `executor`.
    explicit RunRegistry(asio::any_io_executor executor);
    ~RunRegistry();
    RunRegistry(const RunRegistry&) = delete;
    RunRegistry& operator=(const RunRegistry&) = delete;

    // Starts `body` as the task of (session, stream) and returns true; returns false, and drops the
    // body unstarted, when that stream already has an unfinished task. An error escaping the body is
    // logged; a cancellation is not.
    bool spawn(std::string session_id, std::string stream_id, awaitable<void> body);

    // Whether a task for (session, stream) exists and has not finished.
    bool is_running(std::string_view session_id, std::string_view stream_id) const;
    // The stream of the session's first unfinished task in start order, or nothing.
    std::optional<std::string> any_stream_running(std::string_view session_id) const;
    // One object per task: session_id, stream_id, started_at (Unix seconds), done.
    json list_running() const;
    // Unfinished tasks of every session.
    std::size_t running_count() const;

    // Asks the stream's task to stop, waits until it has finished and returns true; false when the
    // stream is not running.
    awaitable<bool> cancel(std::string session_id, std::string stream_id);
    // Waits until the stream's task has finished (at once when none is running).
    awaitable<void> wait_finished(std::string session_id, std::string stream_id);
    // Asks every task to stop without waiting.
    void cancel_all();

private:
    struct Task;
    struct Tasks;

    std::shared_ptr<Task> find(std::string_view session_id, std::string_view stream_id) const;

    asio::any_io_executor executor_;
    std::shared_ptr<Tasks> tasks_;
};

}  // namespace qv
