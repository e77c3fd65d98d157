// The troubleshooting views: the WebSocket /ws/_debug_log that replays and tails the back-end log,
// and POST /support/context, the support bundle.
#pragma once

#include <string_view>

namespace qv {

class App;

inline constexpr std::string_view DEBUG_LOG_PATH = "/ws/_debug_log";

// Registers the debug log WebSocket.
void mount_debug_routes(App& app);

// Registers POST /support/context.
void mount_support_routes(App& app);

}  // namespace qv
