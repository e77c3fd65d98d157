// The notification tests' isolated environment (private data folder, keychain off, no real keys).
#include <gtest/gtest.h>

#include "tests/support/isolated_environment.hpp"

namespace {
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new qv::test::IsolatedEnvironment("notifications"));
}  // namespace
