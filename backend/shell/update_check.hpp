// The update check: a cached copy of the release manifest (fetched at start-up and on a schedule),
// the version comparison, the update summary of GET /version/latest, and the checked download of a
// new release into the user's Downloads folder. Nothing downloaded is ever run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/net/asio.hpp"
#include "backend/util/json.hpp"

namespace qv::shell {

inline constexpr std::chrono::seconds REFRESH_INTERVAL{21600};
inline constexpr std::chrono::seconds FETCH_TIMEOUT{8};
inline constexpr std::chrono::seconds DOWNLOAD_MANIFEST_TIMEOUT{10};
// A manifest is a few hundred bytes; anything beyond this is not one.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1024 * 1024;
// Progress events during a download, at most one per this many bytes.
inline constexpr std::size_t PROGRESS_STEP_BYTES = 524288;
// The largest archive taken when the manifest does not say its size.
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 1024ull * 1024 * 1024;

// The cached snapshot of the manifest.
struct UpdateManifest {
    std::string latest;
    std::string download_url;
    std::string release_notes_url;
    std::string released_at;
    std::string min_required;
    bool critical = false;
    std::optional<std::string> notes;  // notes_de, absent when empty
    std::int64_t fetched_at = 0;       // Unix seconds of the fetch
};

// Compares dotted versions piece by piece: numbers by value, text by character order, and a text
// piece below a number ("0.15.0rc1" < "0.15.0"); a sequence that is a prefix of the other is smaller.
// Returns -1, 0 or 1; never throws.
int compare_versions(std::string_view a, std::string_view b) noexcept;

// Whether `version` may name a release: ^[0-9A-Za-z][0-9A-Za-z.-]{0,63}$ (it becomes a file name).
bool is_release_version(std::string_view version);

// The manifest's address now: QRVN_UPDATE_MANIFEST_URL, else the configured release manifest.
std::string manifest_url();

// The schemes a fetch of `url` may use: "http,https" only for a loopback literal address (127.x, [::1])
// while the manifest itself lives on one (a test's fake); "https" otherwise, redirects included.
std::string allowed_protocols(std::string_view manifest_address, std::string_view url);

// The cached snapshot, or nothing before the first successful fetch.
std::optional<UpdateManifest> get_cached_manifest();
// True without a snapshot or when it is at least REFRESH_INTERVAL old.
bool is_cache_stale();
// Forgets the snapshot (tests).
void clear_cached_manifest();

// Reads a manifest object into a snapshot stamped `fetched_at`. Throws std::invalid_argument when
// `latest` is missing or not a release version, or a field has the wrong type.
UpdateManifest manifest_from_json(const json& manifest, std::int64_t fetched_at);

// One fetch of `url`; true when it replaced the snapshot. Failures are logged as warnings and keep
// the old snapshot. Never throws (except cancellation).
awaitable<bool> refresh_manifest(std::string url);

// A wait of `interval`, then refresh_manifest, for ever; cancellation ends it. The start-up fetch is
// its own task, so the loop does not fetch a second time at once.
awaitable<void> background_refresh_loop(std::string url, std::chrono::seconds interval = REFRESH_INTERVAL);

bool update_available(std::string_view current, const std::optional<UpdateManifest>& manifest);
bool is_below_minimum(std::string_view current, const std::optional<UpdateManifest>& manifest);

// The update summary: current, latest, update_available, is_below_minimum, download_url,
// release_notes_url, released_at, critical, notes, fetched_at.
json update_status(std::string_view current);

// What the download needs from outside: where the manifest is, where files go, how to show them.
struct DownloadSetup {
    std::string manifest_address;
    std::filesystem::path downloads_dir;
    // Shows the finished file to the user (file manager); failures are its own business.
    std::function<awaitable<void>(const std::filesystem::path& file)> reveal;
};

// Runs one download and hands each progress event (one JSON object) to `emit`; the last event has
// phase "done" or "error". Partial files are removed on every failure. Throws only what `emit`
// throws (the client went away) and cancellation.
awaitable<void> download_release(const DownloadSetup& setup, std::function<awaitable<void>(json)> emit);

// Claims the one download slot of the process: nothing while another download holds it; the slot is
// free again once the returned claim is destroyed.
std::shared_ptr<void> claim_download_slot();

// Whether a download holds the slot.
bool download_in_progress();

// Shows `file` in the system's file manager: `open -R <file>` on macOS, `xdg-open <folder>` elsewhere,
// started with an argument vector and given 5 seconds; a failure is logged. Runs on the worker
// threads it is handed, never blocking the loop.
awaitable<void> reveal_in_file_manager(std::filesystem::path file);

}  // namespace qv::shell
