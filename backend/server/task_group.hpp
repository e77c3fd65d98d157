// Coroutines spawned on the loop that must never take the process down and must stop on request:
// each task's escaped exception is logged under its name, and cancel_all() cancels every running task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backend/net/asio.hpp"

namespace qv {

class TaskGroup {
public:
    // Tasks run on `executor`; escaped exceptions are logged on the channel of that name.
    explicit TaskGroup(asio::any_io_executor executor, std::string_view log_channel = "quorvane");
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts the task. An exception that escapes it is logged with `name` and the task ends; a
    // cancellation after cancel_all() is not logged.
    void spawn(awaitable<void> task, std::string name);

    // Asks every running task to stop (terminal cancellation of what it awaits). Call it on the loop.
    void cancel_all();

    // Tasks still running.
    std::size_t size() const;

    const asio::any_io_executor& executor() const { return executor_; }

private:
    struct State;
    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace qv
