// Test environment of the consensus tests: every key lives in a throw-away data folder, the system
// keychain is off and no key comes from the real environment.
#include "tests/consensus/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "backend/consensus/retry.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/log.hpp"
#include "tests/support/isolated_environment.hpp"

namespace qv::testing_support {

namespace {

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new test::IsolatedEnvironment("consensus"));

}  // namespace

void set_test_key(const std::string& slot, const std::string& value) {
    if (value.empty()) {
        delete_key(slot);
    } else {
        set_key(slot, value);
    }
}

struct RetryWaitRecorder::Impl {
    mutable std::mutex mutex;
    std::vector<double> waits;
    ScopedRetryWaitScale scale{0.0};
};

RetryWaitRecorder::RetryWaitRecorder() : impl_(std::make_unique<Impl>()) {
    set_retry_wait_observer([impl = impl_.get()](double seconds) {
        std::lock_guard lock(impl->mutex);
        impl->waits.push_back(seconds);
    });
}

RetryWaitRecorder::~RetryWaitRecorder() {
    set_retry_wait_observer({});
}

std::vector<double> RetryWaitRecorder::waits() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->waits;
}

}  // namespace qv::testing_support
