// Wires the documents routes into the application. Kept apart from the routes so that the
// application headers and the configuration headers never meet in one translation unit.
#include "backend/main.hpp"
#include "backend/api/documents_routes.hpp"

namespace qv {

void mount_documents_routes(App& app) {
    AppState& state = app.state();
    if (!state.document_hooks) state.document_hooks = std::make_shared<DocumentRouteHooks>();
    DocumentsRoutesContext context{.store = *state.store,
                                   .config_data_dir = app.options().data_dir,
                                   .hooks = [&state]() -> const DocumentRouteHooks* { return state.document_hooks.get(); }};
    register_documents_routes(app.router(), std::move(context));
}

}  // namespace qv
