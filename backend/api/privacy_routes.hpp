// The privacy route group: previews of pseudonymised text and files (nothing stored), a session's
// stored placeholder table, and the pseudonymiser self-test with its encrypted history.
#pragma once

#include "backend/storage/persistence.hpp"

namespace qv {

class App;
class Router;

// The largest file the file preview accepts.
inline constexpr std::size_t MAX_PREVIEW_BYTES = 33554432;
// The longest self-test text a user may paste, in code points.
inline constexpr std::size_t SELF_TEST_MAX_CHARS = 20000;

// Registers /privacy/preview, /privacy/preview-file, /privacy/self-test and
// /privacy/self-test/history over `store`.
void register_privacy_routes(Router& router, Persistence store);
// Registers GET /sessions/{session_id}/privacy/mapping over `store`.
void register_session_privacy_routes(Router& router, Persistence store);

// The groups for the application's store.
void mount_privacy_routes(App& app);
void mount_session_privacy_routes(App& app);

}  // namespace qv
