// Fernet on OpenSSL 3: EVP AES-128-CBC and HMAC-SHA256.
#include "backend/storage/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <ctime>
#include <memory>

namespace qv {

namespace {

constexpr std::uint8_t VERSION = 0x80;
constexpr std::size_t HEADER = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t MAC = 32;
constexpr std::size_t BLOCK = 16;
constexpr std::int64_t MAX_CLOCK_SKEW = 60;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw CryptoError("cannot allocate a cipher context");
    return ctx;
}

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// AES-128-CBC with PKCS#7 padding. `encrypting` chooses the direction; false from decryption means
// the padding was wrong.
bool aes_cbc(bool encrypting, const std::array<std::uint8_t, 16>& key, const std::uint8_t* iv,
             std::string_view in, std::string& out) {
    CipherCtx ctx = new_ctx();
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypting ? 1 : 0) != 1)
        throw CryptoError("AES-128-CBC initialisation failed");
    out.resize(in.size() + BLOCK);
    int len1 = 0, len2 = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), dst, &len1, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1)
        throw CryptoError("AES-128-CBC failed");
    if (EVP_CipherFinal_ex(ctx.get(), dst + len1, &len2) != 1) {
        if (encrypting) throw CryptoError("AES-128-CBC failed");
        return false;
    }
    out.resize(static_cast<std::size_t>(len1 + len2));
    return true;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

Fernet::Fernet(std::string_view key) {
    Bytes raw;
    try {
        raw = base64url_decode(key);
    } catch (const CryptoError&) {
        throw InvalidFernetKey("Fernet key must be 32 url-safe base64-encoded bytes");
    }
    if (raw.size() != 32) throw InvalidFernetKey("Fernet key must be 32 url-safe base64-encoded bytes");
    std::copy(raw.begin(), raw.begin() + 16, signing_key_.begin());
    std::copy(raw.begin() + 16, raw.end(), encryption_key_.begin());
    OPENSSL_cleanse(raw.data(), raw.size());
}

Fernet::~Fernet() {
    OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
    OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

std::string Fernet::generate_key() {
    Bytes raw = random_bytes(32);
    std::string key = base64url_encode(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

std::string Fernet::encrypt(std::string_view plain) const {
    Iv iv{};
    Bytes r = random_bytes(iv.size());
    std::copy(r.begin(), r.end(), iv.begin());
    return encrypt_at_time(plain, now_seconds(), iv);
}

std::string Fernet::encrypt_at_time(std::string_view plain, std::int64_t unix_seconds, const Iv& iv) const {
    std::string ciphertext;
    aes_cbc(true, encryption_key_, iv.data(), plain, ciphertext);
    std::string data;
    data.reserve(HEADER + ciphertext.size() + MAC);
    data.push_back(static_cast<char>(VERSION));
    const auto ts = static_cast<std::uint64_t>(unix_seconds);
    for (int i = 7; i >= 0; --i) data.push_back(static_cast<char>((ts >> (8 * i)) & 0xFF));
    data.append(view(iv.data(), iv.size()));
    data.append(ciphertext);
    const Bytes mac = hmac_sha256(view(signing_key_.data(), signing_key_.size()), data);
    data.append(as_view(mac));
    return base64url_encode(data);
}

std::string Fernet::decrypt(std::string_view token, std::optional<std::int64_t> ttl_seconds) const {
    return decrypt_at_time(token, ttl_seconds, now_seconds());
}

std::string Fernet::decrypt_at_time(std::string_view token, std::optional<std::int64_t> ttl_seconds,
                                    std::int64_t now_unix_seconds) const {
    Bytes data;
    try {
        data = base64url_decode(token);
    } catch (const CryptoError&) {
        throw InvalidToken("Fernet token is not valid base64");
    }
    // The smallest token holds one cipher block.
    if (data.size() < HEADER + BLOCK + MAC || data[0] != VERSION) throw InvalidToken("Fernet token is malformed");
    std::uint64_t ts = 0;
    for (int i = 1; i <= 8; ++i) ts = (ts << 8) | data[i];
    const auto stamped = static_cast<std::int64_t>(ts);
    if (ttl_seconds) {
        if (stamped + *ttl_seconds < now_unix_seconds) throw InvalidToken("Fernet token has expired");
        if (now_unix_seconds + MAX_CLOCK_SKEW < stamped) throw InvalidToken("Fernet token is stamped in the future");
    }
    const std::string_view signed_part = view(data.data(), data.size() - MAC);
    const std::string_view mac = view(data.data() + data.size() - MAC, MAC);
    const Bytes expected = hmac_sha256(view(signing_key_.data(), signing_key_.size()), signed_part);
    if (!constant_time_equal(as_view(expected), mac)) throw InvalidToken("Fernet token failed authentication");
    const std::string_view ciphertext = view(data.data() + HEADER, data.size() - HEADER - MAC);
    if (ciphertext.size() % BLOCK != 0) throw InvalidToken("Fernet token is malformed");
    std::string plain;
    if (!aes_cbc(false, encryption_key_, data.data() + 9, ciphertext, plain))
        throw InvalidToken("Fernet token has bad padding");
    return plain;
}

}  // namespace qv
