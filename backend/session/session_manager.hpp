// The session manager: the facade that creates sessions (record, root stream, short number, index
// row), lists them from the index, moves their status, and reads or writes their open-on hints. Also
// the short-id numbering of sessions that have none (run at every start).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/session/open_on.hpp"
#include "backend/session/session_index.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/storage/persistence.hpp"

namespace qv {

// The short-id text: zero-padded to four digits (0001, 0042, 10000).
std::string format_short_id(long long number);
// The number a short id stands for (blanks around it and a sign allowed), or nothing.
std::optional<long long> parse_short_id(std::string_view text);

// Gives every session without a usable short id (missing, empty or not an integer) the next numbers
// after the largest one in use, oldest first (by created_at, then id); writes each into session.json
// and the index. A session that vanishes or fails to decode on the way is skipped and its number is
// not reused. Returns how many sessions were numbered; a second run returns 0. Re-synchronises the
// index first, so it reads only the records it numbers. Throws SessionIndexError.
int backfill_short_ids(const Persistence& store, SessionIndex& index);

class SessionManager {
public:
    // `config` is the effective configuration whose panel is already prepared for the session.
    SessionManager(Persistence store, SessionIndex index, AppConfig config);

    // A manager over the default data folder, the default index and the cached effective
    // configuration; re-synchronises the index and runs the short-id backfill. Throws what those throw.
    static SessionManager open_default();

    const Persistence& store() const noexcept { return store_; }
    SessionIndex& index() noexcept { return index_; }
    const AppConfig& config() const noexcept { return config_; }

    // Brings the index in line with the data folder (see SessionIndex::sync_from_store).
    IndexSyncReport sync_index();

    // Creates a session: a fresh id, the next short id, the record (status "briefed", the panel and
    // the moderator, Phase 1, Phase 3 and consensus settings as snapshots), the root stream and the
    // index row. Returns the record. Throws the store's errors and SessionIndexError.
    json create_session(std::string_view title, std::string_view topic, std::string_view goal,
                        const std::optional<std::string>& constraints);

    // The stored record. Throws SessionNotFound, StorageDecodeError, EnvelopeError.
    json get_session(std::string_view session_id) const;

    // The index rows as objects (id, short_id, title, topic, status, created_at, updated_at), most
    // recent first, at most `limit`.
    json list_sessions(int limit = 100);

    // Sets status and updated_at (now) in session.json and refreshes the index row. Returns the record.
    json update_status(std::string_view session_id, std::string_view status);
    json pause(std::string_view session_id);
    json resume(std::string_view session_id, std::string_view target_status = "phase3");

    // The open-on hint operations on the session's folder.
    void acquire_lock(std::string_view session_id) const;
    void release_lock(std::string_view session_id) const;
    LockCheckResult check_lock(std::string_view session_id) const;

private:
    std::string next_short_id();

    Persistence store_;
    SessionIndex index_;
    AppConfig config_;
};

}  // namespace qv
