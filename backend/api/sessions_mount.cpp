// Wires the session routes into the application. Kept apart from the routes so that the application
// headers and the configuration headers never meet in one translation unit.
#include "backend/main.hpp"
#include "backend/api/message_search.hpp"
#include "backend/api/sessions_routes.hpp"

namespace qv {

void mount_sessions_routes(App& app) {
    AppState& state = app.state();
    SessionRoutesContext context{.store = *state.store,
                                 .config_data_dir = app.options().data_dir,
                                 .index_path = std::nullopt,
                                 .is_stream_running =
                                     [&state](std::string_view session_id, std::string_view stream_id) {
                                         return state.is_stream_running && state.is_stream_running(session_id, stream_id);
                                     },
                                 .hooks = nullptr,
                                 .search = [search = install_message_search(app)](HttpRequest& request) {
                                     return search->handle(request);
                                 }};
    register_sessions_routes(app.router(), std::move(context));
    app.startup_steps().backfill_short_ids = [](App& a) { return backfill_session_numbers(*a.state().store); };
}

}  // namespace qv
