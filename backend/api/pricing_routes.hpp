// The cost estimate routes under /pricing: text estimates per model, a synthetic debate, an existing
// session's panel, and the price table.
#pragma once

#include "backend/storage/persistence.hpp"

namespace qv {

class App;
class Router;

// Registers the routes; the session estimate reads session records from `store`.
void register_pricing_routes(Router& router, Persistence store);

// Registers the routes for the application's store.
void mount_pricing_routes(App& app);

}  // namespace qv
