// The documents tests run in an isolated environment: private data folder, keychain off, no keys.
#include <gtest/gtest.h>

#include "tests/support/isolated_environment.hpp"

namespace {
const auto* const ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new qv::test::IsolatedEnvironment("documents"));
}  // namespace
