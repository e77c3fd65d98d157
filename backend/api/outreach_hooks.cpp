// Fills the runner's and the engine's side-channel hooks with the notification and insight modules.
#include "backend/api/outreach_hooks.hpp"

#include "backend/api/insights_routes.hpp"
#include "backend/notifications/pushover.hpp"

namespace qv {

// Overwrites only the three side-channel hooks of `hooks`; the panel steps already in it stay as
// they are, and `store` and `config_data_dir` are copied into the personality lambda so it can run
// long after this call returns.
void add_outreach_hooks(RunnerHooks& hooks, Persistence store,
                        std::optional<std::filesystem::path> config_data_dir) {
    hooks.analyse_personalities = [store, config_data_dir](std::string session_id,
                                                           std::string stream_id) -> awaitable<std::optional<json>> {
        co_return co_await analyse_stream_personalities(store, config_data_dir, std::move(session_id),
                                                        std::move(stream_id));
    };
    hooks.notify_session_ended = notifications::notify_session_ended;
    // Passes on only each question's `question` text, in the given order, moving it out of the
    // by-value vector instead of copying it.
    hooks.notify_clarification = [](std::string session_id, std::string title,
                                    std::vector<ClarificationPauseRequested::Question> questions) {
        std::vector<std::string> texts;
        texts.reserve(questions.size());
        for (auto& q : questions) texts.push_back(std::move(q.question));
        return notifications::notify_clarification_pause(std::move(session_id), std::move(title), std::move(texts));
    };
}

// A new notifier is built on each call; the engine receives it as shared and read-only, holding
// the two notification functions for retried and permanently skipped turns.
std::shared_ptr<const TurnNotifier> pushover_turn_notifier() {
    return std::make_shared<const TurnNotifier>(
        TurnNotifier{.turn_retry = notifications::notify_turn_retry,
                     .permanent_skip = notifications::notify_turn_permanent_skip});
}

}  // namespace qv
