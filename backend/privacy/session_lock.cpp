// Per-session locks: a capacity-1 channel per session, filled by the holder and drained on release;
// a task that finds it full waits in its send. Entries live while anyone holds or waits for them.
#include "backend/privacy/session_lock.hpp"

#include <boost/asio/experimental/channel.hpp>

#include <map>
#include <mutex>

namespace qv::privacy {

struct SessionLockGuard::Entry {
    explicit Entry(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::channel<void(boost::system::error_code)> channel;
    std::string session_id;
    int users = 0;  // holders and waiters
};

namespace {

std::mutex registry_mutex;
std::map<std::string, std::weak_ptr<SessionLockGuard::Entry>, std::less<>> registry;

}  // namespace

SessionLockGuard::SessionLockGuard(SessionLockGuard&& other) noexcept : entry_(std::move(other.entry_)) {}

SessionLockGuard& SessionLockGuard::operator=(SessionLockGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

SessionLockGuard::~SessionLockGuard() { unlock(); }

void SessionLockGuard::unlock() noexcept {
    if (!entry_) return;
    // Draining the one message lets the next waiter's send complete.
    entry_->channel.try_receive([](boost::system::error_code) {});
    {
        std::lock_guard lock(registry_mutex);
        if (--entry_->users == 0) registry.erase(entry_->session_id);
    }
    entry_.reset();
}

awaitable<SessionLockGuard> lock_session(std::string session_id) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<SessionLockGuard::Entry> entry;
    {
        std::lock_guard lock(registry_mutex);
        auto it = registry.find(session_id);
        if (it != registry.end()) entry = it->second.lock();
        if (!entry) {
            entry = std::make_shared<SessionLockGuard::Entry>(executor);
            entry->session_id = session_id;
            registry[session_id] = entry;
        }
        ++entry->users;
    }
    try {
        co_await entry->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
    } catch (...) {
        std::lock_guard lock(registry_mutex);
        if (--entry->users == 0) registry.erase(entry->session_id);
        throw;
    }
    co_return SessionLockGuard(std::move(entry));
}

}  // namespace qv::privacy
