// The per-session exclusion around load → pseudonymise → store. Two pseudonymisations of one session
// that overlapped would both start from the same stored table, number different originals with the
// same placeholder, and the second store would drop the first one's entities. Everything runs on one
// loop, but a pseudonymisation awaits Mistral in between, so the exclusion must be asynchronous.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/net/asio.hpp"

namespace qv::privacy {

class SessionLocks;

// Holds one session's lock until destroyed. Move-only: a copy would release the lock when the first
// of the two went away, while the other still believed it held it.
class SessionLockGuard {
public:
    SessionLockGuard() = default;
    SessionLockGuard(SessionLockGuard&& other) noexcept;
    SessionLockGuard& operator=(SessionLockGuard&& other) noexcept;
    SessionLockGuard(const SessionLockGuard&) = delete;
    SessionLockGuard& operator=(const SessionLockGuard&) = delete;
    ~SessionLockGuard();

    bool owns_lock() const noexcept { return entry_ != nullptr; }
    // Releases the lock now (idempotent).
    void unlock() noexcept;

    struct Entry;

private:
    friend awaitable<SessionLockGuard> lock_session(std::string session_id);
    explicit SessionLockGuard(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
};

// Waits until no other task holds `session_id`'s lock and takes it. Waiters are served in order.
// Cancelling the waiting task throws boost::system::system_error(operation_aborted).
awaitable<SessionLockGuard> lock_session(std::string session_id);

}  // namespace qv::privacy
