// Fernet tokens: the published test vectors, and forged tokens that each break one rule.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>

#include "backend/storage/fernet.hpp"
#include "backend/util/json.hpp"
#include "support.hpp"

namespace qv {
namespace {

json load_vectors() {
    return parse_json(testing_support::read_bytes(std::filesystem::path(QUORVANE_FIXTURES_DIR) / "fernet-vectors.json"));
}

// "1985-10-26T01:20:00-07:00" as seconds since the epoch.
std::int64_t parse_rfc3339(const std::string& text) {
    std::tm tm{};
    char sign = '+';
    int oh = 0, om = 0;
    const int n = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                              &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &sign, &oh, &om);
    if (n != 9) throw std::runtime_error("bad time " + text);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::int64_t offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

TEST(FernetVectors, GenerateVectorsMatchByteForByte) {
    const json v = load_vectors();
    const Fernet f(v["secret"].get<std::string>());
    ASSERT_FALSE(v["generate"].empty());
    for (const auto& c : v["generate"]) {
        const std::int64_t now = parse_rfc3339(c["now"]);
        Fernet::Iv iv{};
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = c["iv"][i].get<std::uint8_t>();
        EXPECT_EQ(f.encrypt_at_time(c["src"].get<std::string>(), now, iv), c["token"].get<std::string>());
        EXPECT_EQ(f.decrypt_at_time(c["token"].get<std::string>(), c["ttl_sec"].get<std::int64_t>(), now), c["src"]);
        EXPECT_EQ(f.decrypt_at_time(c["token"].get<std::string>(), std::nullopt, now), c["src"]);
    }
}

TEST(FernetVectors, InvalidVectorsAreRefusedWithAndWithoutAgeLimit) {
    const json v = load_vectors();
    const Fernet f(v["secret"].get<std::string>());
    ASSERT_FALSE(v["invalid"].empty());
    for (const auto& c : v["invalid"]) {
        const std::int64_t now = parse_rfc3339(c["now"]);
        const std::string token = c["token"];
        EXPECT_THROW(f.decrypt_at_time(token, std::nullopt, now), InvalidToken) << c["desc"];
        EXPECT_THROW(f.decrypt_at_time(token, 60, now), InvalidToken) << c["desc"];
    }
}

// Tokens built by hand from the fixture's key, each correctly signed unless the case says otherwise,
// so that every check of the decoder is reached on its own.
class ForgedTokens : public ::testing::Test {
protected:
    const std::string secret = load_vectors()["secret"];
    const Fernet f{secret};
    const Bytes key = base64url_decode(secret);
    static constexpr std::int64_t T0 = 499162800;  // 1985-10-26T08:20:00Z

    std::string sign(std::string data) const {
        const Bytes mac = hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), 16), data);
        return base64url_encode(data + std::string(as_view(mac)));
    }

    // Version, timestamp, a zero IV and the raw ciphertext bytes given (no padding added).
    static std::string body(std::string_view ciphertext, std::int64_t ts = T0, std::uint8_t version = 0x80) {
        std::string d(1, static_cast<char>(version));
        for (int i = 7; i >= 0; --i) d.push_back(static_cast<char>((static_cast<std::uint64_t>(ts) >> (8 * i)) & 0xFF));
        d.append(16, '\0');
        d.append(ciphertext);
        return d;
    }

    // AES-128-CBC of whole blocks with the encryption key and a zero IV, padding switched off.
    std::string raw_cbc(std::string_view blocks) const {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        const unsigned char iv[16] = {};
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data() + 16, iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        std::string out(blocks.size() + 16, '\0');
        int n1 = 0, n2 = 0;
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                          reinterpret_cast<const unsigned char*>(blocks.data()), static_cast<int>(blocks.size()));
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(static_cast<std::size_t>(n1 + n2));
        return out;
    }
};

TEST_F(ForgedTokens, ASoundForgeryDecrypts) {
    // Guards the helpers: a well-formed block with valid padding is accepted.
    std::string block = "hello";
    block.append(11, '\x0b');
    EXPECT_EQ(f.decrypt(sign(body(raw_cbc(block)))), "hello");
}

TEST_F(ForgedTokens, EachBrokenRuleIsRefused) {
    std::string good_block = "hello";
    good_block.append(11, '\x0b');
    const std::string good_ct = raw_cbc(good_block);
    std::string bad_pad_block(15, 'x');
    bad_pad_block.push_back('\x00');
    std::string tampered(as_view(base64url_decode(sign(body(good_ct)))));
    tampered[30] ^= 0x01;  // a ciphertext byte, after signing

    const std::pair<const char*, std::string> cases[] = {
        {"ciphertext changed after signing", base64url_encode(tampered)},
        {"wrong version byte", sign(body(good_ct, T0, 0x81))},
        {"bad padding", sign(body(raw_cbc(bad_pad_block)))},
        {"ciphertext not whole blocks", sign(body(good_ct.substr(0, 15)))},
        {"no ciphertext", sign(body(""))},
        {"too short for a MAC", base64url_encode(body(good_ct).substr(0, 20))},
        {"empty", ""},
        {"not base64", "gAAAAA!!"},
        {"signed with another key", Fernet(Fernet::generate_key()).encrypt("hello")},
    };
    for (const auto& [desc, token] : cases) {
        EXPECT_THROW(f.decrypt_at_time(token, std::nullopt, T0), InvalidToken) << desc;
        EXPECT_THROW(f.decrypt_at_time(token, 60, T0), InvalidToken) << desc;
    }
}

TEST_F(ForgedTokens, AgeLimitAppliesOnlyWhenGiven) {
    const Fernet::Iv iv{};
    const std::string token = f.encrypt_at_time("payload", T0, iv);
    struct Case {
        const char* desc;
        std::int64_t now;
        bool accepted_with_ttl;
    };
    const Case cases[] = {
        {"fresh", T0, true},
        {"at the limit", T0 + 60, true},
        {"expired", T0 + 61, false},
        {"within clock skew", T0 - 60, true},
        {"stamped far in the future", T0 - 61, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.decrypt_at_time(token, std::nullopt, c.now), "payload") << c.desc;
        if (c.accepted_with_ttl)
            EXPECT_EQ(f.decrypt_at_time(token, 60, c.now), "payload") << c.desc;
        else
            EXPECT_THROW(f.decrypt_at_time(token, 60, c.now), InvalidToken) << c.desc;
    }
}

TEST(Fernet, RoundTripsEveryLengthAndBinary) {
    const Fernet f(Fernet::generate_key());
    for (std::size_t n = 0; n <= 48; ++n) {
        std::string plain;
        for (std::size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>((i * 37 + n) & 0xFF));
        const std::string token = f.encrypt(plain);
        EXPECT_EQ(f.decrypt(token), plain) << n;
        EXPECT_EQ(f.decrypt(token, 60), plain) << n;
    }
    EXPECT_NE(f.encrypt("same"), f.encrypt("same"));
}

TEST(Fernet, RefusesMalformedKeys) {
    const std::string good = Fernet::generate_key();
    EXPECT_EQ(good.size(), 44u);
    for (const std::string& bad : {std::string(), good.substr(0, 40), good + "AAAA", std::string(44, '*')})
        EXPECT_THROW(Fernet{bad}, InvalidFernetKey) << bad;
}

}  // namespace
}  // namespace qv
