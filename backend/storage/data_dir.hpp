// Where the data folder lives.
#pragma once

#include <filesystem>

namespace qv {

// The data folder, first match wins: $QUORVANE_DATA_DIR, then $QUORVANE_ICLOUD_DIR (non-empty, "~"
// expanded); on macOS the iCloud Drive folder quorvane-system; on Windows %APPDATA%/quorvane-system;
// elsewhere <XDG data home>/quorvane-system. Nothing is created.
std::filesystem::path default_icloud_dir();

}  // namespace qv
