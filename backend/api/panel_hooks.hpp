// The panel steps as the session routes and the runner plug them in: model overrides against the
// model catalogue, role presets of the data folder's catalogue, expansion and directives. Both use
// the same functions, so a session's stored panel snapshot and the panel that runs agree.
#pragma once

#include <filesystem>
#include <optional>

#include "backend/api/orchestrator_runner.hpp"
#include "backend/engine/panel_steps.hpp"

namespace qv {

// The shipped model catalogue as the overrides ask it.
ModelCatalogueView app_model_catalogue();

using RolePresetLookup = std::function<std::optional<RolePresetRef>(std::string_view preset_id)>;

// The role preset of the data folder's catalogue (built-ins, then the user's) with that id.
RolePresetLookup role_preset_lookup(std::optional<std::filesystem::path> data_dir);

// The runner's panel steps for the data folder (none: the default one); an invalid model override
// fails the start with RunStartError carrying the override's text.
RunnerHooks make_runner_panel_hooks(std::optional<std::filesystem::path> data_dir,
                                    ModelCatalogueView catalogue = app_model_catalogue());

}  // namespace qv
