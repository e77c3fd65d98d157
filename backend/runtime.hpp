// How this process runs: whether it is the packaged application, where its log goes, the optional
// local ML folder, and opening the user's browser.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::runtime {

// True for the packaged application: a packaged build, or a program whose own file lies under a path
// containing "/Applications/".
bool is_bundled();

// How this process runs, for the start-up banner: "installed build" when its program lies under
// /Applications/, "signed bundle" for another packaged build, else "dev (source)".
std::string build_mode_label();

// The log file: $QRVN_BACKEND_LOG ("~" expanded) when set and non-empty; in bundled mode
// logs/backend.log in the per-user application-support folder; else .venv/logs/backend.log under the
// current working directory.
std::filesystem::path backend_log_path();

// The optional folder of local ML components in the application-support folder: ml/ there, when
// HOME is set and the folder exists; else nothing.
std::optional<std::filesystem::path> local_ml_dir();

// Puts local_ml_dir() first on the search path for local embedding components, when it exists.
void prepare_local_ml_search_path();

// Folders searched, in order, for local embedding components.
std::vector<std::filesystem::path> local_ml_search_path();

// Starts a detached thread that waits `delay` and then asks the system to open `url` in the default
// browser (xdg-open, or open on macOS), run with an argument vector. Every failure is ignored.
void open_browser_later(std::string url, std::chrono::milliseconds delay);

}  // namespace qv::runtime
