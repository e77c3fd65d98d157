// Storage envelope format.
#include "backend/storage/envelope.hpp"

#include <fmt/core.h>

#include "backend/storage/errors.hpp"

namespace qv {

bool has_envelope_magic(std::string_view data) { return data.starts_with(ENVELOPE_MAGIC); }

std::string seal_envelope(const Fernet& cipher, std::string_view plain) {
    std::string out(ENVELOPE_MAGIC);
    out.push_back(static_cast<char>(ENVELOPE_VERSION));
    out += cipher.encrypt(plain);
    return out;
}

std::optional<std::string_view> envelope_token(std::string_view data) {
    if (!has_envelope_magic(data)) return std::nullopt;
    if (data.size() < ENVELOPE_MAGIC.size() + 1)
        throw EnvelopeError("Encrypted blob is truncated (missing version byte)");
    const auto version = static_cast<std::uint8_t>(data[ENVELOPE_MAGIC.size()]);
    if (version != ENVELOPE_VERSION)
        throw EnvelopeError(
            fmt::format("Unknown storage envelope version {}; this build only understands 0x01", version));
    return data.substr(ENVELOPE_MAGIC.size() + 1);
}

std::string open_envelope(const Fernet& cipher, std::string_view data) {
    const auto token = envelope_token(data);
    if (!token) return std::string(data);
    try {
        return cipher.decrypt(*token);
    } catch (const InvalidToken&) {
        throw EnvelopeError(
            "Encrypted blob cannot be decrypted with the current master key — either the key was rotated or the "
            "file is corrupt");
    }
}

}  // namespace qv
