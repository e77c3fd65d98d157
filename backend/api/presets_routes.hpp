// The preset routes under /presets: role presets and domain bundles, directive presets, each with
// the user's own saved to and deleted from the config folder.
#pragma once

#include <filesystem>
#include <optional>

namespace qv {

class App;
class Router;

// Registers the routes; user presets live in the config folder of `data_dir` (none: the default data
// folder, resolved at each request). The literal by-category paths come before the id patterns.
void register_presets_routes(Router& router, std::optional<std::filesystem::path> data_dir);

// Registers the routes for the application's data folder.
void mount_presets_routes(App& app);

}  // namespace qv
