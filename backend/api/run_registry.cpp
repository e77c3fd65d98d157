// The registry of running debate tasks and their cancellation.
#include "backend/api/run_registry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <vector>

#include "backend/util/log.hpp"

namespace qv {

namespace {

// The channel is a function-local static, so it is built on first use and shared by every later
// log call in this file.
const LogChannel& log() {
    static const LogChannel channel("api.run_registry");
    return channel;
}

// Uses system_clock rather than steady_clock so that started_at in list_running is a real Unix
// time in seconds, with a fractional part.
double unix_seconds_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

struct RunRegistry::Task {
    Task(asio::any_io_executor executor, std::string session, std::string stream)
        : session_id(std::move(session)), stream_id(std::move(stream)), finished(executor) {
        // The expiry is set to the largest time point so an async_wait on this timer never
        // completes by timing out; only finish() cancelling it wakes a waiter.
        finished.expires_at(asio::steady_timer::time_point::max());
    }

    std::string session_id;
    std::string stream_id;
    // Taken when spawn builds the task, before the body has had a chance to run.
    double started_at = unix_seconds_now();
    // find() skips tasks with this set, and finish() also erases them from the list, so this flag
    // matters mostly to holders of the shared_ptr such as the waiting loops in cancel and
    // wait_finished.
    bool done = false;
    // Its slot is bound to the co_spawn completion handler in spawn, so emit() delivers the
    // cancellation to the body's coroutine.
    asio::cancellation_signal stop;
    // Never expires: finishing cancels it, which wakes every waiter.
    asio::steady_timer finished;
};

// Shared with each task's completion handler, so that a task finishing late never touches a registry
// that is gone.
struct RunRegistry::Tasks {
    // any_stream_running relies on this order to report a session's first-started stream.
    std::vector<std::shared_ptr<Task>> list;  // start order

    // done is set before the timer is cancelled, so a waiter woken by that cancel already sees
    // done and leaves its loop.
    void finish(const std::shared_ptr<Task>& task) {
        task->done = true;
        std::erase(list, task);
        task->finished.cancel();
    }
};

RunRegistry::RunRegistry(asio::any_io_executor executor)
    : executor_(std::move(executor)), tasks_(std::make_shared<Tasks>()) {}

RunRegistry::~RunRegistry() = default;

bool RunRegistry::spawn(std::string session_id, std::string stream_id, awaitable<void> body) {
    if (is_running(session_id, stream_id)) return false;
    auto task = std::make_shared<Task>(executor_, std::move(session_id), std::move(stream_id));
    // The task is listed before co_spawn, so is_running is true at once and a second spawn for the
    // same stream is refused even before the body has run.
    tasks_->list.push_back(task);
    asio::co_spawn(executor_, std::move(body),
                   asio::bind_cancellation_slot(task->stop.slot(), [tasks = tasks_, task](std::exception_ptr e) {
                       tasks->finish(task);
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const boost::system::system_error& error) {
                           // operation_aborted means the task was stopped through its cancellation
                           // slot, so it is not logged as a failure.
                           if (error.code() == asio::error::operation_aborted) return;  // reported by the body
                           log().error("Orchestrator task for {}/{} ended with: {}", task->session_id,
                                       task->stream_id, error.what());
                       } catch (const std::exception& error) {
                           log().error("Orchestrator task for {}/{} ended with: {}", task->session_id,
                                       task->stream_id, error.what());
                       } catch (...) {
                           log().error("Orchestrator task for {}/{} ended with an unknown error", task->session_id,
                                       task->stream_id);
                       }
                   }));
    return true;
}

std::shared_ptr<RunRegistry::Task> RunRegistry::find(std::string_view session_id, std::string_view stream_id) const {
    for (const auto& task : tasks_->list)
        if (task->session_id == session_id && task->stream_id == stream_id && !task->done) return task;
    return nullptr;
}

bool RunRegistry::is_running(std::string_view session_id, std::string_view stream_id) const {
    return find(session_id, stream_id) != nullptr;
}

std::optional<std::string> RunRegistry::any_stream_running(std::string_view session_id) const {
    for (const auto& task : tasks_->list)
        if (task->session_id == session_id && !task->done) return task->stream_id;
    return std::nullopt;
}

json RunRegistry::list_running() const {
    json out = json::array();
    for (const auto& task : tasks_->list)
        out.push_back(json{{"session_id", task->session_id},
                           {"stream_id", task->stream_id},
                           {"started_at", task->started_at},
                           {"done", task->done}});
    return out;
}

// finish() erases finished tasks, so the list size equals the number of unfinished tasks.
std::size_t RunRegistry::running_count() const { return tasks_->list.size(); }

awaitable<void> RunRegistry::wait_finished(std::string session_id, std::string stream_id) {
    const auto task = find(session_id, stream_id);
    if (!task) co_return;
    while (!task->done) co_await task->finished.async_wait(asio::as_tuple(asio::use_awaitable));
}

awaitable<bool> RunRegistry::cancel(std::string session_id, std::string stream_id) {
    const auto task = find(session_id, stream_id);
    if (!task) co_return false;
    // Terminal cancellation only asks; the wait below lasts until the body reacts and its
    // completion handler calls finish().
    task->stop.emit(asio::cancellation_type::terminal);
    while (!task->done) co_await task->finished.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
}

void RunRegistry::cancel_all() {
    // Emitting may finish a task inline, which edits the list: work on a copy.
    const auto tasks = tasks_->list;
    for (const auto& task : tasks) task->stop.emit(asio::cancellation_type::terminal);
}

}  // namespace qv
