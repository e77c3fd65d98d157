// The runner's and the engine's side channels as this application fills them: push notifications
// for a run's end, a clarification pause and retried or skipped turns, and the personality profile
// of a concluded stream.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "backend/api/orchestrator_runner.hpp"
#include "backend/engine/orchestrator.hpp"
#include "backend/storage/persistence.hpp"

namespace qv {

// Sets the notification hooks of `hooks` to the Pushover messages and its personality hook to the
// analysis over `store` with the configuration of `config_data_dir` (none: the default folder).
void add_outreach_hooks(RunnerHooks& hooks, Persistence store,
                        std::optional<std::filesystem::path> config_data_dir);

// The engine's turn notices as Pushover messages.
std::shared_ptr<const TurnNotifier> pushover_turn_notifier();

}  // namespace qv
