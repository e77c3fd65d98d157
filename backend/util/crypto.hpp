// Small cryptographic helpers on OpenSSL: random bytes, digests, HMAC, Base64 and constant-time compare.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/errors.hpp"

namespace qv {

QV_DEFINE_ERROR(CryptoError, Error);

using Bytes = std::vector<std::uint8_t>;

// `n` bytes from the operating system's secure generator. Throws CryptoError if it fails.
Bytes random_bytes(std::size_t n);

// SHA-256 of the data, as 32 raw bytes or 64 lower-case hex digits.
Bytes sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// SHA-256 over data that arrives in pieces (downloads): update() each piece, then hex() once.
class Sha256Stream {
public:
    // Throws CryptoError when OpenSSL cannot set up the digest.
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    // Throws CryptoError.
    void update(std::string_view data);
    // The digest of everything so far as 64 lower-case hex digits; ends the stream. Throws CryptoError.
    std::string hex();

private:
    void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// HMAC-SHA256 of `data` under `key`.
Bytes hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hex of the bytes.
std::string to_hex(const Bytes& bytes);

// URL-safe Base64 ('-', '_'); with or without '=' padding.
std::string base64url_encode(std::string_view data, bool pad = true);
inline std::string base64url_encode(const Bytes& b, bool pad = true) {
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), pad);
}
// Decodes URL-safe Base64, padding optional. Throws CryptoError on characters outside the alphabet
// or an impossible length.
Bytes base64url_decode(std::string_view text);

// Standard Base64 ('+', '/') with padding.
std::string base64_encode(std::string_view data);
// Decodes standard Base64. Throws CryptoError on malformed input.
Bytes base64_decode(std::string_view text);

// Equality without early exit; differing lengths compare unequal (the length is not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

inline std::string_view as_view(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace qv
