// Wires the API description routes into the application.
#include "backend/api/api_description.hpp"
#include "backend/main.hpp"

namespace qv {

void mount_api_description_routes(App& app) {
    register_api_description_routes(app.router(), std::string(APP_VERSION), [&app] { return app.frontend_root(); });
}

}  // namespace qv
