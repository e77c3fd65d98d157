// Small coroutine helpers of the engine: asking whether the running task was told to stop, and
// waiting on the loop.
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

}  // namespace qv
