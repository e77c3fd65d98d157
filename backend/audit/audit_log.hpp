// The per-session audit trail: one encrypted file per entry under <session>/audit/, each entry
// hash-chained to its predecessor, plus a small encrypted chain head that remembers the newest entry so
// that removing entries from the end is noticed too. Appending is a side channel: it never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"

namespace qv {

// Event types callers pass; the log itself accepts any text.
namespace audit_event {
inline constexpr std::string_view SESSION_CREATED = "session.created";
inline constexpr std::string_view SESSION_UPDATED = "session.updated";
inline constexpr std::string_view SESSION_DELETED = "session.deleted";
inline constexpr std::string_view DOCUMENT_UPLOADED = "document.uploaded";
inline constexpr std::string_view DOCUMENT_DELETED = "document.deleted";
inline constexpr std::string_view MANDATSMODUS_APPROVED = "mandatsmodus.approved";
inline constexpr std::string_view MANDATSMODUS_OUTBOUND_BLOCKED = "mandatsmodus.outbound_blocked";
inline constexpr std::string_view RUN_STARTED = "run.started";
}  // namespace audit_event

// The folder of a session's entries, and the chain head file inside it (not an entry: its name does
// not end in .json).
inline constexpr std::string_view AUDIT_DIR_NAME = "audit";
inline constexpr std::string_view AUDIT_CHAIN_HEAD_NAME = ".chain_head";

// The optional parts of one entry.
struct AuditFields {
    std::string actor = "user";  // "user", "system" or "orchestrator"
    json data = json::object();  // event-specific payload
    std::optional<std::string> client_ip;
    std::optional<std::string> user_agent;
};

struct ChainVerification {
    bool ok = true;
    std::vector<std::string> issues;
};

// The wall clock the log stamps entries and names with (tests inject one that steps back).
using AuditClock = std::function<std::chrono::system_clock::time_point()>;

class AuditLog {
public:
    // A log over the store's data folder; costs nothing. Without a clock, the system clock.
    explicit AuditLog(Persistence store, AuditClock clock = {});

    // The session's audit folder. Throws SessionNotFound when the id is not a plain name.
    std::filesystem::path audit_dir(std::string_view session_id) const;

    // Writes one entry chained to the newest readable one and moves the chain head to it. Never
    // throws: any failure (a session folder that does not exist, an unwritable folder, no master key)
    // is logged as a warning and the entry is lost; verify_chain then reports the gap.
    void append(std::string_view session_id, std::string_view event_type, AuditFields fields = {}) const noexcept;
    // append on the store's writer thread, behind every write queued before it, while the caller goes
    // on; `done` is told there (always with null: append never throws) once the entry is written or
    // lost. Throws only bad_alloc.
    void queue_append(std::string session_id, std::string event_type, AuditFields fields,
                      Persistence::WriteDone done) const;

    // Every readable entry in file-name order; unreadable ones, and plain ones in a trail kept
    // encrypted (see verify_chain), are skipped with a warning. Never throws.
    std::vector<json> read(std::string_view session_id) const noexcept;

    // Checks every entry's hash and link, that the newest entry is the one the chain head names and
    // that no entry sorts after it. A trail is kept encrypted once any of its files or the session
    // record is; a plain entry (or head) there is refused, since plain text needs no key to forge.
    // ok is true exactly when the issue list is empty. Never throws.
    ChainVerification verify_chain(std::string_view session_id) const noexcept;

    // For each named field whose value differs between the records (a missing key counts as null):
    // {"before": ..., "after": ...}; unchanged fields are left out.
    static json diff_fields(const json& before, const json& after, const std::vector<std::string>& fields);

private:
    // append's work, run as one store write so that appends and reads of a trail never interleave.
    void append_now(std::string_view session_id, std::string_view event_type, AuditFields fields) const;

    Persistence store_;
    AuditClock clock_;
};

// The canonical text an entry's hash covers: `value` with every object's keys sorted by code point,
// ", " and ": " as separators, every non-ASCII character as a lower-case \u escape (surrogate pairs
// beyond the basic plane), the usual JSON escapes, numbers as the JSON writer prints them.
std::string audit_canonical_form(const json& value);

// 64 lower-case hex digits: SHA-256 of the canonical form of every key of `entry` except "hash".
std::string audit_entry_hash(const json& entry);

// The "ts" form: ISO-8601 UTC with microseconds and a trailing Z (2025-01-31T12:00:00.123456Z).
std::string format_audit_timestamp(std::chrono::system_clock::time_point moment);

// The next entry file name, "<20-digit ns>_<8-digit sequence>_<8 hex>.json". Its nanosecond count is
// the later of `now_ns` and one past both the last name this process made and `after_name` (the
// newest existing entry), so new names sort after every earlier one even when the clock steps back.
std::string next_audit_entry_name(std::int64_t now_ns, std::string_view after_name = {});

}  // namespace qv
