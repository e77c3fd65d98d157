// The storage envelope of every encrypted file: "QRVN", a version byte 0x01, then a Fernet token.
// Content without the "QRVN" prefix is plain and passes through reads unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/storage/fernet.hpp"

namespace qv {

inline constexpr std::string_view ENVELOPE_MAGIC = "QRVN";
inline constexpr std::uint8_t ENVELOPE_VERSION = 0x01;

// True when the data begins with "QRVN" (it is, or claims to be, an envelope).
bool has_envelope_magic(std::string_view data);

// The envelope of a fresh token for `plain` (random IV, current time). Throws CryptoError.
std::string seal_envelope(const Fernet& cipher, std::string_view plain);

// The Fernet token inside an envelope, or nothing when the data is plain. Throws EnvelopeError when
// the data begins with "QRVN" but has no version byte or an unknown one.
std::optional<std::string_view> envelope_token(std::string_view data);

// The plain bytes: plain data unchanged, an envelope decrypted without an age limit. Throws
// EnvelopeError (truncated, unknown version, or a token the key cannot open).
std::string open_envelope(const Fernet& cipher, std::string_view data);

}  // namespace qv
