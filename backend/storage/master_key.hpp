// The storage master key: a Fernet key kept in the OS keychain, or in config/.storage.key under the
// data folder when no keychain can hold it. Resolved once per data folder and process, then cached.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "backend/storage/fernet.hpp"

namespace qv {

// The keychain item (account) that holds the key, under KEYCHAIN_SERVICE.
inline constexpr std::string_view MASTER_KEY_ACCOUNT = "__ibqfbny_peiydq_zse__";

// The fallback key file: <data_dir>/config/.storage.key.
std::filesystem::path master_key_file(const std::filesystem::path& data_dir);

// The master key for `data_dir`, first found wins: the keychain item (a keychain that cannot be
// reached counts as empty), then the fallback file's trimmed content. With neither, a new key is
// generated and stored in the keychain, else in the fallback file (created with mode 0600, never
// replacing a non-empty one) — but only while the data folder holds no encrypted file: a new key
// could not read them, so then the store is unavailable instead. Throws StorageUnavailable, whose
// text says why (it never holds key material).
std::string get_master_key(const std::filesystem::path& data_dir);

// The cipher built from that key. Throws StorageUnavailable.
std::shared_ptr<const Fernet> master_cipher(const std::filesystem::path& data_dir);

// Where the key came from: "keychain", "file", "generated-keychain", "generated-file", or
// "unavailable" when get_master_key would throw. Resolves the key first; never throws.
std::string master_key_source(const std::filesystem::path& data_dir);

// Forgets every cached key, so the next call resolves again (tests that swap the keychain or
// rewrite the key file).
void reset_master_key_cache_for_tests();

}  // namespace qv
