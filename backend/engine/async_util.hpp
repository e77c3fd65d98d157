// Small coroutine helpers of the engine: asking whether the running task was told to stop, waiting
// on the loop, and waiting for the store's queued writes.
#pragma once

#include <chrono>
#include <functional>

#include "backend/net/asio.hpp"
#include "backend/storage/persistence.hpp"

namespace qv {

// True when the calling coroutine's task has been asked to stop (its cancellation slot fired).
awaitable<bool> task_cancelled();

// Throws system_error(operation_aborted) when the calling task has been asked to stop.
awaitable<void> throw_if_task_cancelled();

// Waits `duration` on the calling coroutine's executor. Throws system_error(operation_aborted)
// when the task is cancelled meanwhile.
awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Queues a store write with `queue(done)` (one of the Persistence::queue_* calls, handed `done`) and
// waits for it without holding the loop: resumes on the calling coroutine's executor once the write
// is durable, rethrowing its error. What `queue` throws (a bad id) is thrown here. When the task is
// stopped meanwhile it resumes at once with system_error(operation_aborted) while the write goes on
// to its end: the file is written whole, and every later read or write of it waits for that.
awaitable<void> await_store_write(std::function<void(Persistence::WriteDone)> queue);

}  // namespace qv
