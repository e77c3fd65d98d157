// Task group. Each task gets its own cancellation signal, kept in shared state that the completion
// handler also holds, so the group may be destroyed before its last task has unwound.
#include "backend/server/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>

#include "backend/util/log.hpp"

namespace qv {

struct TaskGroup::State {
    std::string log_channel;
    std::uint64_t next_id = 0;
    bool cancelling = false;
    std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> running;
};

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string_view log_channel)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
    state_->log_channel = std::string(log_channel);
}

TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(awaitable<void> task, std::string name) {
    auto state = state_;
    std::uint64_t id = state->next_id++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    state->running.emplace(id, signal);
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(
                       signal->slot(), [state, id, signal, name = std::move(name)](std::exception_ptr error) {
                           state->running.erase(id);
                           if (!error) return;
                           try {
                               std::rethrow_exception(error);
                           } catch (const boost::system::system_error& e) {
                               if (state->cancelling && e.code() == asio::error::operation_aborted) return;
                               LogChannel(state->log_channel).error("Task {} failed: {}", name, e.what());
                           } catch (const std::exception& e) {
                               LogChannel(state->log_channel).error("Task {} failed: {}", name, e.what());
                           } catch (...) {
                               LogChannel(state->log_channel).error("Task {} failed with an unknown error", name);
                           }
                       }));
}

void TaskGroup::cancel_all() {
    state_->cancelling = true;
    // Emitting may complete a task inline and erase it from the map: work on a copy.
    auto running = state_->running;
    for (auto& [id, signal] : running) signal->emit(asio::cancellation_type::terminal);
}

std::size_t TaskGroup::size() const { return state_->running.size(); }

}  // namespace qv
