// The session records routes under /sessions: list, cost preview, create, duplicate, read, delete
// preview, delete and edit. Kept free of the configuration headers so the application factory can
// include it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "backend/server/router.hpp"
#include "backend/storage/persistence.hpp"

namespace qv {

class App;
class Router;
struct SessionRouteHooks;

// Whether a stream of a session is running now (the orchestrator runner answers it).
using StreamRunningProbe = std::function<bool(std::string_view session_id, std::string_view stream_id)>;

struct SessionRoutesContext {
    Persistence store;
    // The data folder whose configuration applies; nothing for the default (cached) one.
    std::optional<std::filesystem::path> config_data_dir;
    // The session index file; nothing for default_index_path(), resolved at each request.
    std::optional<std::filesystem::path> index_path;
    // Empty: no stream is ever running.
    StreamRunningProbe is_stream_running;
    // Null: default_session_route_hooks().
    std::shared_ptr<const SessionRouteHooks> hooks;
    // GET /sessions/search; empty: the route is not registered.
    HttpHandler search;
};

// Registers the routes on `router`; the literals /sessions/cost-preview and /sessions/search before
// /sessions/{session_id}.
void register_sessions_routes(Router& router, SessionRoutesContext context);

// Numbers the sessions of `store` that have no short id yet (the start-up step), using the default
// index. Returns how many were numbered. Throws SessionIndexError and the store's errors.
int backfill_session_numbers(const Persistence& store);

// Registers the routes for the application (its store, its data folder's configuration, its
// running-stream probe, read at request time so a runner or a test may set it after mounting) and
// installs the start-up short-id numbering.
void mount_sessions_routes(App& app);

}  // namespace qv
