// Tests of the shared helpers: timestamps, JSON text forms, Base64, digests and the keychain seam.
#include <gtest/gtest.h>

#include <chrono>

#include "backend/util/crypto.hpp"
#include "backend/util/json.hpp"
#include "backend/util/keychain.hpp"
#include "backend/util/time.hpp"

namespace qv {
namespace {

TEST(Timestamp, TruncatesMillisecondsNeverRounds) {
    using namespace std::chrono;
    // 2026-03-01T12:00:00.9995Z
    sys_days day = year{2026} / 3 / 1;
    auto moment = time_point_cast<system_clock::duration>(day + hours{12} + microseconds{999'500});
    EXPECT_EQ(format_timestamp(moment), "2026-03-01T12:00:00.999Z");
    EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(JsonText, JournalLineAndPrettyForms) {
    json v = json::parse(R"({"b": 1, "a": [1, "ü", {"x": null}], "f": 0.5})");
    EXPECT_EQ(dump_line(v), R"({"b": 1, "a": [1, "ü", {"x": null}], "f": 0.5})");
    EXPECT_EQ(dump_pretty(json::parse(R"({"k":"ä"})")), "{\n  \"k\": \"ä\"\n}");
    // Invalid UTF-8 is replaced instead of throwing mid-write.
    json bad = std::string("a\xff");
    EXPECT_NO_THROW(dump_line(bad));
}

TEST(Base64, UrlSafeRoundTripAndRejectsForeignCharacters) {
    const std::string raw = std::string("\xfb\xff\x00\x01", 4);
    EXPECT_EQ(base64url_encode(raw), "-_8AAQ==");
    EXPECT_EQ(base64url_encode(raw, false), "-_8AAQ");
    EXPECT_EQ(as_view(base64url_decode("-_8AAQ")), raw);
    EXPECT_EQ(as_view(base64url_decode("-_8AAQ==")), raw);
    EXPECT_THROW(base64url_decode("+/8AAQ=="), CryptoError);
    EXPECT_THROW(base64url_decode("%%%%"), CryptoError);
}

TEST(Digest, Sha256AndHmacMatchKnownVectors) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(Keychain, MemoryAndUnavailableBackends) {
    auto mem = make_memory_keychain();
    EXPECT_EQ(mem->get("x"), std::nullopt);
    mem->set("x", "secret");
    EXPECT_EQ(mem->get("x"), "secret");
    EXPECT_TRUE(mem->remove("x"));
    EXPECT_FALSE(mem->remove("x"));
    auto none = make_unavailable_keychain();
    EXPECT_THROW(none->get("x"), KeychainUnavailable);
}

}  // namespace
}  // namespace qv
