// The key worker: one thread that does the keychain reads the event loop must not wait for.
#include "backend/settings/secret_store_async.hpp"

#include "backend/net/cancellation.hpp"
#include "backend/net/pool.hpp"
#include "backend/settings/secret_store.hpp"

namespace qv {

namespace {

// One thread: after the first read of each slot the keychain is rarely asked again, and one read at
// a time suits the keychain services. Never destroyed, so that a read stuck in a keyring prompt
// cannot hold up the process's exit.
asio::thread_pool& key_worker() {
    static auto* pool = new asio::thread_pool(1);
    return *pool;
}

}  // namespace

awaitable<std::optional<std::string>> get_key_async(std::string slot) {
    if (!keychain_read_pending(slot)) co_return get_key(slot);
    auto read = [slot] { return get_key(slot); };
    co_return co_await run_on_pool_cancellable(key_worker(), std::move(read));
}

awaitable<void> warm_key_cache() {
    for (auto slot : SUPPORTED_PROVIDERS) {
        if (!keychain_read_pending(slot)) continue;
        try {
            co_await get_key_async(std::string(slot));
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;
        }
    }
}

}  // namespace qv
