// Wires the run routes into the application. Kept apart from the routes so that the application
// headers and the configuration headers never meet in one translation unit.
#include "backend/main.hpp"
#include "backend/api/documents_routes.hpp"
#include "backend/api/privacy_hooks.hpp"
#include "backend/api/runs_routes.hpp"
#include "backend/presets/directives.hpp"

namespace qv {

void mount_runs_routes(App& app) {
    AppState& state = app.state();
    state.is_stream_running = [&state](std::string_view session_id, std::string_view stream_id) {
        return state.runner != nullptr && runner_is_running(*state.runner, session_id, stream_id);
    };
    RunsRoutesContext context{.store = *state.store,
                              .config_data_dir = app.options().data_dir,
                              .runner = [&state] { return state.runner.get(); },
                              .hooks = {.document_text = session_document_digests,
                                        .run_language = detect_session_language,
                                        .pseudonymise_interrupt = pseudonymise_session_text}};
    register_runs_routes(app.router(), std::move(context));
}

}  // namespace qv
