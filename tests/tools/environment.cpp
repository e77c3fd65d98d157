// The tool tests run in a throw-away data folder with the keychain off and every service pointed at
// a closed loopback port until a test points it at a fake.
#include <gtest/gtest.h>

#include "tests/support/isolated_environment.hpp"

namespace {

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new qv::test::IsolatedEnvironment("tools"));

}  // namespace
