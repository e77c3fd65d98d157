// Fernet tokens (version 0x80): AES-128-CBC with PKCS#7 padding, authenticated with HMAC-SHA256,
// as URL-safe Base64 text. Shared by the storage envelope, the audit log and the document store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/util/crypto.hpp"

namespace qv {

// A token that is malformed, fails authentication, or is outside its age limit.
QV_DEFINE_ERROR(InvalidToken, CryptoError);
// A key that is not 32 bytes of URL-safe Base64.
QV_DEFINE_ERROR(InvalidFernetKey, CryptoError);

class Fernet {
public:
    using Iv = std::array<std::uint8_t, 16>;

    // `key` is 32 bytes as URL-safe Base64 (44 characters with padding): the first half signs, the
    // second encrypts. Throws InvalidFernetKey.
    explicit Fernet(std::string_view key);
    ~Fernet();
    Fernet(const Fernet&) = default;
    Fernet& operator=(const Fernet&) = default;

    // A fresh random key in the text form the constructor takes. Throws CryptoError.
    static std::string generate_key();

    // A token for `plain` with the current time and a random IV. Throws CryptoError.
    std::string encrypt(std::string_view plain) const;

    // A token with the given time (seconds since the epoch) and IV: deterministic, for tests and
    // test vectors. Throws CryptoError.
    std::string encrypt_at_time(std::string_view plain, std::int64_t unix_seconds, const Iv& iv) const;

    // The plain bytes of a token. With `ttl_seconds`, a token older than that, or stamped more than
    // 60 s in the future, is refused too. Throws InvalidToken.
    std::string decrypt(std::string_view token, std::optional<std::int64_t> ttl_seconds = std::nullopt) const;

    // As decrypt, with "now" given (seconds since the epoch) for the age check.
    std::string decrypt_at_time(std::string_view token, std::optional<std::int64_t> ttl_seconds,
                                std::int64_t now_unix_seconds) const;

private:
    std::array<std::uint8_t, 16> signing_key_{};
    std::array<std::uint8_t, 16> encryption_key_{};
};

}  // namespace qv
