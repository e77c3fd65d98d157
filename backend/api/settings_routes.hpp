// The /settings routes: the user's override file, onboarding state, storing, deleting, testing and
// verifying API keys, the vendors' status feeds, the model catalogue and the help cards. No route
// ever answers with a key value: only presence flags and test results.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "backend/server/router.hpp"
#include "backend/settings/key_check.hpp"
#include "backend/settings/provider_status.hpp"
#include "backend/storage/persistence.hpp"

namespace qv {

class OrchestratorRunner;

struct SettingsRoutesContext {
    Persistence store;
    // The data folder whose override file the routes read and write; nothing for the default one.
    std::optional<std::filesystem::path> config_data_dir;
    // The runner, asked when the compliance flag goes on; null or no function: nothing is running.
    std::function<OrchestratorRunner*()> runner;
    KeyTestOptions key_test;
    StatusCheckOptions status_check;
};

class App;

// Registers the settings routes on the application and, unless its options turn it off, the start-up
// key health summary.
void mount_settings_routes(App& app);

// Registers every /settings route on `router`; /settings/keys/verify-all before the per-slot routes.
void register_settings_routes(Router& router, SettingsRoutesContext context);

}  // namespace qv
