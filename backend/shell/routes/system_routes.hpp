// The lifecycle and update routes: POST /system/shutdown and /system/restart, POST
// /system/update/download (a stream of progress events), GET /version/latest, and the start-up
// fetch and refresh loop of the release manifest.
#pragma once

#include <string_view>

namespace qv {

class App;

// The 501 detail of the update download where the server cannot download and reveal a release.
inline constexpr std::string_view DOWNLOAD_UNSUPPORTED_DETAIL =
    "In-App-Download ist nur auf macOS und Linux verfügbar. Bitte lade die Datei manuell von "
    "https://quorvane.app/download.";
// The 409 detail while another download runs.
inline constexpr std::string_view DOWNLOAD_BUSY_DETAIL = "Ein Update-Download läuft bereits.";

// Registers /system/shutdown, /system/restart and /system/update/download.
void mount_system_routes(App& app);

// Registers GET /version/latest and the start-up steps of the update check.
void mount_update_routes(App& app);

}  // namespace qv
