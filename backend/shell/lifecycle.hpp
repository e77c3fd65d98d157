// Stopping and restarting the server from the page: the restart marker that tells the launcher to
// start the server again, and the signal the process sends itself so that it stops the way a
// terminal's Ctrl-C stops it.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace qv::shell {

// The marker's file name in the user's home folder.
inline constexpr std::string_view RESTART_SENTINEL = ".qrvn-restart-requested";

// ~/.qrvn-restart-requested.
std::filesystem::path restart_marker_path();

// Removes the marker if present. A file-system error is logged as a warning
// ("Could not remove restart sentinel: <error>"); never throws.
void remove_restart_marker();

// Creates the marker (an existing one stays). A file-system error is logged as a warning
// ("Could not touch restart sentinel: <error>"); never throws.
void touch_restart_marker();

// Ends this process after a stop or restart answer. The default sends SIGTERM to the own process, so
// the entry's signal handler stops the server gracefully; in-process tests put a harmless one here.
using SelfSignal = std::function<void()>;

// SIGTERM to this process; a failure is logged as an error ("Self-signal failed: <error>").
void signal_self_terminate();

}  // namespace qv::shell
