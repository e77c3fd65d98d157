// Small coroutine helpers of the engine: asking whether the running task was told to stop, and a
// one-shot event a coroutine can wait on.
#pragma once

#include <chrono>

#include "backend/net/asio.hpp"

namespace qv {

// True when the calling coroutine's task has been asked to stop (its cancellation slot fired).
awaitable<bool> task_cancelled();

// Throws system_error(operation_aborted) when the calling task has been asked to stop.
awaitable<void> throw_if_task_cancelled();

// Waits `duration` on the calling coroutine's executor. Throws system_error(operation_aborted)
// when the task is cancelled meanwhile.
awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// A one-shot flag a coroutine can wait on; set() wakes every waiter. Loop-only, no locks.
class AsyncEvent {
public:
    explicit AsyncEvent(asio::any_io_executor executor);

    void set();
    bool is_set() const { return set_; }
    // Returns once the event is set (at once when it already is). Throws system_error
    // (operation_aborted) when the waiting task is cancelled first.
    awaitable<void> wait();
    // Waits for the event for at most `timeout`; true when it was set.
    awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

private:
    asio::steady_timer timer_;
    bool set_ = false;
};

}  // namespace qv
