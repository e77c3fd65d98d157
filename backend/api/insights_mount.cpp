// Wires the insight routes into the application. Kept apart from the routes so that the application
// headers and the configuration headers never meet in one translation unit.
#include "backend/main.hpp"
#include "backend/api/insights_routes.hpp"

namespace qv {

void mount_insights_routes(App& app) {
    register_insights_routes(app.router(), InsightsRoutesContext{.store = *app.state().store,
                                                                 .config_data_dir = app.options().data_dir});
}

}  // namespace qv
