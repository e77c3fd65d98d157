// Wires the settings routes and the start-up key health summary into the application. Kept apart
// from the routes so that the application headers and the configuration headers never meet in one
// translation unit.
#include "backend/main.hpp"
#include "backend/api/settings_routes.hpp"
#include "backend/settings/key_health.hpp"

namespace qv {

void mount_settings_routes(App& app) {
    AppState& state = app.state();
    SettingsRoutesContext context{.store = *state.store,
                                  .config_data_dir = app.options().data_dir,
                                  .runner = [&state] { return state.runner.get(); },
                                  .key_test = {},
                                  .status_check = {}};
    register_settings_routes(app.router(), std::move(context));
    if (app.options().key_health_on_start)
        app.startup_steps().key_health_summary = [](App&) { return print_key_health_summary(); };
}

}  // namespace qv
