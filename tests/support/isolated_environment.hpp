// A GoogleTest environment that keeps a test binary away from the user's own files and keys: a
// throw-away data folder, the system keychain off, and no vendor key or service base URL taken from
// the real environment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qv::test {

class IsolatedEnvironment : public ::testing::Environment {
public:
    // `name` goes into the temporary folder's name; `extra` runs at the end of SetUp (keys, fakes).
    explicit IsolatedEnvironment(std::string name, std::function<void()> extra = {});
    // Makes /tmp/qv-<name>-XXXXXX the data folder (QUORVANE_DATA_DIR), sets QUORVANE_KEYCHAIN=off,
    // unsets every key variable, points every service's base URL at a closed loopback port, forgets
    // the keychain probe, logs only critical lines, then runs `extra`.
    void SetUp() override;
    // Removes the data folder.
    void TearDown() override;

private:
    std::string name_;
    std::function<void()> extra_;
    std::filesystem::path dir_;
};

}  // namespace qv::test
