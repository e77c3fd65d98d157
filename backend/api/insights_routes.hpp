// The insight routes of a concluded stream: its panel's personality profile (cached per stream,
// recomputed on request) and the reworded result. Kept free of the configuration headers so the
// application factory can include it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "backend/net/asio.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"

namespace qv {

class App;
class Router;

// The longest question a reader may ask the reframer, in code points.
inline constexpr std::size_t MAX_REFRAME_QUESTION_CHARS = 2000;

struct InsightsRoutesContext {
    Persistence store;
    // The data folder whose configuration applies (moderator model, embedder); nothing for the default.
    std::optional<std::filesystem::path> config_data_dir;
};

// The personality profile of a stream with the configuration of `config_data_dir` (the runner's
// hook and the route share it). Throws PersonalityAnalysisError and the store's errors.
awaitable<json> analyse_stream_personalities(Persistence store, std::optional<std::filesystem::path> config_data_dir,
                                             std::string session_id, std::string stream_id);

// Registers GET /sessions/{session_id}/insights/personalities and
// POST /sessions/{session_id}/streams/{stream_id}/reframe on `router`.
void register_insights_routes(Router& router, InsightsRoutesContext context);

// Registers the routes for the application (its store and data folder).
void mount_insights_routes(App& app);

}  // namespace qv
