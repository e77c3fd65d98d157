// Shared set-up for the storage tests: a fresh temporary data folder and an in-memory keychain.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backend/storage/master_key.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/keychain.hpp"

namespace qv::testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, std::string_view bytes);

// Every regular file below `root`, as paths relative to it, sorted.
std::vector<std::string> all_files(const std::filesystem::path& root);

// A test with its own data folder (root()/data) and a fresh keychain of the given kind.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Replaces the keychain and forgets cached keys.
    void use_keychain(std::shared_ptr<Keychain> keychain);

    std::filesystem::path root() const { return tmp_.path(); }
    std::filesystem::path data() const { return tmp_.path() / "data"; }
    Persistence store() const { return Persistence(data()); }

    std::shared_ptr<Keychain> keychain_;

private:
    TempDir tmp_;
};

}  // namespace qv::testing_support
