// The support bundle: what a support reader needs to understand a reported problem (version,
// effective settings, session counts, chosen sessions' settings, a filtered and redacted log tail),
// and never what the user wrote (no topic, goal, constraints, title, documents or messages).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/shell/diagnostics.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"

namespace qv {

// At most this many sessions are described, and the count runs over at most this many rows.
inline constexpr std::size_t SUPPORT_MAX_SESSIONS = 20;
inline constexpr int SUPPORT_SESSION_LIST_LIMIT = 500;

struct SupportRequest {
    std::vector<std::string> session_ids;
    bool include_sessions = false;
    int log_lines = shell::SUPPORT_LOG_DEFAULT_LINES;  // 0 to SUPPORT_LOG_MAX_LINES
};

// Reads the optional request body leniently: wrong types count as absent, log_lines is clamped to
// 0..2000. Never throws.
SupportRequest parse_support_request(const json& body);

struct SupportSources {
    Persistence store;
    std::optional<std::filesystem::path> config_data_dir;  // nothing: the default data folder's settings
    std::optional<std::filesystem::path> index_path;       // nothing: the default session index
    std::filesystem::path log_file;
    std::string version;
};

// The bundle: generated_at, version, preferences, sessions_summary, sessions, log_tail. Failures of
// its parts become `error` entries. Never throws.
json build_support_bundle(const SupportRequest& request, const SupportSources& sources,
                          const shell::SecretRedactor& redactor);

}  // namespace qv
