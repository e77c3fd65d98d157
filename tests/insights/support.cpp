// Test environment of the insight tests: a throw-away data folder, keychain off, no real keys, every
// outside service on a closed port unless a test points it at its fake.
#include <gtest/gtest.h>

#include "tests/support/isolated_environment.hpp"

namespace {

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new qv::test::IsolatedEnvironment("insights"));

}  // namespace
