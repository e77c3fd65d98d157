// Key reads for the event loop: a keychain read never runs on the loop's own thread, and after the
// cache is warmed the plain lookups a run makes ask the keychain nothing more.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <thread>
#include <vector>

#include "backend/settings/secret_store.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "tests/settings/support.hpp"

namespace qv {
namespace {

// A memory keychain that notes the thread of every read.
class ThreadNotingKeychain final : public Keychain {
public:
    std::optional<std::string> get(std::string_view account) override {
        std::lock_guard lock(mutex);
        readers.push_back(std::this_thread::get_id());
        return inner->get(account);
    }
    void set(std::string_view account, std::string_view secret) override { inner->set(account, secret); }
    bool remove(std::string_view account) override { return inner->remove(account); }

    std::size_t reads() {
        std::lock_guard lock(mutex);
        return readers.size();
    }

    std::shared_ptr<Keychain> inner = make_memory_keychain();
    std::mutex mutex;
    std::vector<std::thread::id> readers;
};

class KeyCacheTest : public test::SettingsTest {};

TEST_F(KeyCacheTest, WarmingReadsEverySlotOffTheLoopAndLaterLookupsAskNothing) {
    auto keychain = std::make_shared<ThreadNotingKeychain>();
    keychain->inner->set("anthropic", "sk-ant");
    keychain->inner->set("voyage", "pa-voy");
    use_keychain(keychain);

    asio::io_context loop;
    auto run = [&]() -> awaitable<std::optional<std::string>> {
        co_await warm_key_cache();
        // What the run's synchronous lookups see, asked on the loop.
        std::optional<std::string> anthropic = get_key("anthropic");
        for (auto slot : SUPPORTED_PROVIDERS) (void)get_key(slot);
        co_return anthropic;
    };
    auto done = asio::co_spawn(loop, run(), asio::use_future);
    const std::thread::id loop_thread = std::this_thread::get_id();
    const std::size_t reads_before_run = keychain->reads();
    loop.run();
    EXPECT_EQ(done.get(), "sk-ant");

    ASSERT_GT(keychain->reads(), reads_before_run);
    for (std::size_t i = reads_before_run; i < keychain->readers.size(); ++i)
        EXPECT_NE(keychain->readers[i], loop_thread) << "keychain read " << i << " ran on the loop";
    // Every slot was read once by the warm-up; the lookups after it came from the cache.
    const std::size_t after_warm = keychain->reads();
    for (auto slot : SUPPORTED_PROVIDERS) (void)get_key(slot);
    EXPECT_EQ(keychain->reads(), after_warm);
    EXPECT_EQ(get_key("voyage"), "pa-voy");
}

}  // namespace
}  // namespace qv
