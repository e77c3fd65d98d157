// The operating system's keychain: generic-password items under the application's one service
// identifier. On Linux a Secret Service answers through libsecret; without a session bus it is
// unavailable and callers use their file fallbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/util/errors.hpp"

namespace qv {

QV_DEFINE_ERROR(KeychainUnavailable, Error);

// The service identifier every item is stored under; it must never change between releases.
inline constexpr std::string_view KEYCHAIN_SERVICE = "com.quorvane.app";

class Keychain {
public:
    virtual ~Keychain() = default;
    // The item's secret, or nothing when no item exists. Throws KeychainUnavailable when the
    // keychain cannot be reached or refuses the read.
    virtual std::optional<std::string> get(std::string_view account) = 0;
    // Creates or replaces the item. Throws KeychainUnavailable on failure.
    virtual void set(std::string_view account, std::string_view secret) = 0;
    // Deletes the item; true when one existed. Throws KeychainUnavailable on failure.
    virtual bool remove(std::string_view account) = 0;
};

// The process-wide keychain: libsecret, or one that is always unavailable when the environment
// variable QUORVANE_KEYCHAIN is "off" (tests and headless servers set it). The caller shares
// ownership, so a keychain replaced by set_system_keychain on another thread stays alive until the
// call made on it returns.
std::shared_ptr<Keychain> system_keychain();

// Replaces the process-wide keychain (tests); nullptr restores the default.
void set_system_keychain(std::shared_ptr<Keychain> keychain);

// A number that changes whenever set_system_keychain replaces the keychain, so that what was read
// from the old one can be told apart and forgotten.
std::uint64_t system_keychain_generation();

// A keychain held in memory, for tests.
std::shared_ptr<Keychain> make_memory_keychain();

// A keychain that throws KeychainUnavailable on every call, for tests.
std::shared_ptr<Keychain> make_unavailable_keychain();

}  // namespace qv
