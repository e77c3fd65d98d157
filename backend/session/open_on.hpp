// Open-on hints: an advisory plain-text file `.open_on` in a session folder naming the machine and
// process that last opened the session, so that two computers sharing one synchronised data folder
// warn before working on the same session. Nothing is ever locked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/util/json.hpp"

namespace qv {

inline constexpr std::string_view OPEN_ON_FILE = ".open_on";
// A hint younger than this blocks other machines and processes.
inline constexpr double HINT_STALE_SECONDS = 120.0;

struct OpenOnHint {
    std::string hostname;
    long long pid = 0;
    double timestamp = 0.0;  // seconds since the Unix epoch

    json to_json() const;  // {"hostname", "pid", "timestamp"}
};

struct LockCheckResult {
    bool can_open = true;
    std::optional<std::string> warning;
    std::optional<OpenOnHint> existing_hint;

    json to_json() const;  // {"can_open", "warning", "existing_hint"}
};

// Who is asking, and when: this machine's short host name, this process, now. Tests pass their own.
struct HintIdentity {
    std::string hostname;
    long long pid = 0;
    double now = 0.0;
};

// The machine's host name up to its first point.
std::string short_hostname();
// This machine, this process, the current time.
HintIdentity current_identity();

// The hint in `text`: the lines holding '=' split at the first '='; hostname, pid (integer) and
// timestamp (decimal) must all be present and parse, else nothing. Other keys are ignored.
std::optional<OpenOnHint> parse_hint(std::string_view text);

// The parsed hint of a session folder, or nothing when the file is missing or malformed.
std::optional<OpenOnHint> read_hint(const std::filesystem::path& session_dir);

// Writes this process's hint (creating the folder), unless a fresh hint of this very process is
// already there. Throws StorageIOError when the file cannot be written.
void acquire_hint(const std::filesystem::path& session_dir, const HintIdentity& self = current_identity());

// Removes the hint file when one exists and parses. Never throws.
void release_hint(const std::filesystem::path& session_dir) noexcept;

// Whether the session may be opened here, from the hint as found (see the warnings in the source).
LockCheckResult check_hint(const std::filesystem::path& session_dir, const HintIdentity& self = current_identity());

}  // namespace qv
