// Test environment of the privacy tests: a throw-away data folder, keychain off, no real keys.
#include <gtest/gtest.h>

#include "tests/support/isolated_environment.hpp"

namespace {

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new qv::test::IsolatedEnvironment("privacy"));

}  // namespace
