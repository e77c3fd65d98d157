// What the troubleshooting views read from the back-end log: which lines are polling noise, the level
// a line shows, secrets cut out of lines that leave the machine, and reading the log's end (a window
// for history, a follower for new lines) without ever reading a large file whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

inline constexpr std::chrono::milliseconds DEBUG_POLL_INTERVAL{150};
inline constexpr std::uint64_t HISTORY_WINDOW_BYTES = 60000;
inline constexpr std::size_t HISTORY_MAX_LINES = 200;
inline constexpr std::chrono::seconds SUPPRESSION_REPORT_INTERVAL{30};
inline constexpr std::size_t SUPPRESSION_REPORT_MIN_LINES = 10;
inline constexpr int SUPPORT_LOG_MAX_LINES = 2000;
inline constexpr int SUPPORT_LOG_DEFAULT_LINES = 500;

// True for the high-volume lines nobody reads while troubleshooting: server start and stop chatter
// and access lines of the page's polling (status, lists, health, settings reads, bare session reads).
// Warnings, errors and application lines are never noise.
bool is_noise(std::string_view line);

// The level a line shows: its leading level word (WARNING shown as WARN), else a guess from its words.
// One of DEBUG, INFO, WARN, ERROR, CRITICAL, FATAL.
std::string line_level(std::string_view line);

// How a secret found in a line is shown: "[REDACTED]" for up to 10 characters, else its first 4 and
// last 3 characters around "…[REDACTED]…".
std::string redaction_preview(std::string_view match);

// Cuts secrets out of log lines: first every exact secret given (stored API keys, the app token),
// replaced whole by "[REDACTED]"; then bearer tokens, vendor key forms, and token, pair, key and
// api_key parameters, each replaced by its preview.
class SecretRedactor {
public:
    // Secrets shorter than 8 characters are ignored: they would cut ordinary words out of lines.
    explicit SecretRedactor(std::vector<std::string> exact_secrets = {});
    std::string redact(std::string_view line) const;

private:
    std::vector<std::string> exact_;
};

// The text with every byte that does not belong to well-formed UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// The end of a log file as lines (without line ends, undecodable bytes replaced): the last `window`
// bytes, without the first line when the window starts inside the file (it is likely cut).
struct LogWindow {
    std::vector<std::string> lines;
    bool cut = false;             // the window began after the file's start
    std::uint64_t end_offset = 0; // where a follower goes on
};
// Throws std::filesystem::filesystem_error or std::runtime_error when the file cannot be read.
LogWindow read_log_window(const std::filesystem::path& file, std::uint64_t window);

// New complete lines of a growing log file, from an offset on; a line still being written is kept
// until its end arrives. A file that shrank (rotated or truncated) is followed from its start.
class LogFollower {
public:
    LogFollower(std::filesystem::path file, std::uint64_t offset);
    // Lines completed since the last call (undecodable bytes replaced). Never throws: an unreadable
    // file gives no lines.
    std::vector<std::string> read_new_lines();

private:
    std::filesystem::path file_;
    std::uint64_t offset_;
    std::string partial_;
};

// The support bundle's log tail: the last `lines` non-empty, non-noise lines of the file, redacted,
// oldest first (read from the last max(lines * 600, 200000) bytes). An empty list for 0 lines or a
// missing file; a read failure gives the single line "[support: log read failed — <error>]".
std::vector<std::string> support_log_tail(const std::filesystem::path& file, int lines, const SecretRedactor& redactor);

}  // namespace qv::shell
