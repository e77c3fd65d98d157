// Tests of the shared helpers: timestamps, JSON text forms, Base64, digests and the keychain seam.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <string_view>
#include <vector>

#include "backend/util/crypto.hpp"
#include "backend/util/json_limits.hpp"
#include "backend/util/keychain.hpp"
#include "backend/util/log.hpp"
#include "backend/util/time.hpp"

namespace qv {

// A log argument that counts how often it is formatted.
struct CountedArgument {
    int* formatted;
};

}  // namespace qv

template <>
struct fmt::formatter<qv::CountedArgument> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const qv::CountedArgument& argument, FormatContext& ctx) const {
        ++*argument.formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace qv {
namespace {

TEST(Log, MessagesBelowTheLevelAreNotFormatted) {
    set_log_level(LogLevel::warning);
    int formatted = 0;
    const LogChannel channel("test.levels");
    channel.debug("{}", CountedArgument{&formatted});
    channel.info("{}", CountedArgument{&formatted});
    EXPECT_EQ(formatted, 0);
    channel.warning("{}", CountedArgument{&formatted});
    channel.error("{}", CountedArgument{&formatted});
    EXPECT_EQ(formatted, 2);
    set_log_level(LogLevel::info);
}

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

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A value `depth` arrays deep, built without parsing (parse_json refuses such depths).
json deep_value(std::size_t depth) {
    json v = json::array();
    for (std::size_t i = 1; i < depth; ++i) {
        json outer = json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
    struct Case {
        const char* text;
        std::size_t depth;
    };
    for (const Case& c : std::vector<Case>{{"1", 0},
                                           {"[]", 1},
                                           {"[[], {}]", 2},
                                           {R"({"a": {"b": [1]}})", 3},
                                           {R"(["[[[[", "\"[[["])", 1},
                                           {R"({"k\\": "]"})", 1},
                                           {"[[[", 3}}) {
        EXPECT_EQ(json_text_depth(c.text), c.depth) << c.text;
    }
}

TEST(JsonDepth, ParseRefusesNestingBeyondTheLimit) {
    EXPECT_NO_THROW(parse_json(nested_arrays(MAX_JSON_DEPTH)));
    EXPECT_THROW(parse_json(nested_arrays(MAX_JSON_DEPTH + 1)), json::parse_error);
    EXPECT_THROW(parse_json(nested_arrays(40000)), json::parse_error);
    EXPECT_THROW(parse_json(std::string(40000, '{')), json::parse_error);
    // Strings may hold any number of brackets.
    EXPECT_EQ(parse_json("\"" + std::string(1000, '[') + "\"").get<std::string>().size(), 1000u);
}

TEST(JsonParse, ErrorsNameThePlaceButNotTheTextRead) {
    // Parse errors reach the log; the text read may be a model's answer or a document.
    struct Case {
        std::string text;
        std::string kind;  // a part of the message that must stay
    };
    const std::vector<Case> cases = {
        {R"({"name": "Hans SECRETWORD Müller)", "parse error at byte"},  // an unterminated string
        {R"({"a": "SECRETWORD\q"})", "invalid string"},
        {"[\"SECRETWORD\t\"]", "control character"},
        {R"({"a" "SECRETWORD'; expected 'x"})", "expected ':'"},  // the marker inside the text read
    };
    for (const auto& c : cases) {
        try {
            parse_json(c.text);
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const json::parse_error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find("SECRETWORD"), std::string::npos) << message;
            EXPECT_NE(message.find(c.kind), std::string::npos) << message;
            EXPECT_GT(e.byte, 0u) << message;
        }
    }
}

TEST(JsonText, WritersHandleAnyDepthWithoutRecursion) {
    // Far deeper than a thread's stack allows a recursive walk; building and dropping the value is
    // part of the test (the library's destructor must not recurse either).
    const std::size_t depth = 200000;
    const json deep = deep_value(depth);
    EXPECT_EQ(dump_compact(deep), nested_arrays(depth));
    EXPECT_EQ(dump_line(deep), nested_arrays(depth));
    const std::string preview = dump_line_prefix(deep, 500);
    EXPECT_EQ(preview, std::string(500, '['));
    EXPECT_EQ(dump_line_prefix(json::parse(R"({"a": [1, 2]})"), 1000), R"({"a": [1, 2]})");
}

TEST(JsonText, DeepValuesGetTheSameTextAsShallowOnes) {
    // Past a few hundred levels the pretty and compact writers walk the value themselves; their text
    // must be the library's, which still copes at this depth.
    json deep = json::parse(R"({"b": 1, "a": [1, "ü", {"x": null, "e": {}, "l": []}], "f": 0.5})");
    for (int i = 0; i < 400; ++i) deep = i % 2 ? json::array({deep, 2}) : json{{"k", deep}, {"n", "ß"}};
    EXPECT_EQ(dump_pretty(deep), deep.dump(2, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(dump_compact(deep), deep.dump(-1, ' ', false, json::error_handler_t::replace));
    const std::string line = dump_line(deep);
    EXPECT_EQ(line.substr(0, 16), R"([{"k": [{"k": [{)");
    EXPECT_NE(line.find(R"({"x": null, "e": {}, "l": []})"), std::string::npos);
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
    // The digest context is reused: one digest leaves nothing behind for the next.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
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

// A keychain whose reads wait until released, and which notes its own destruction.
class GatedKeychain : public Keychain {
public:
    GatedKeychain(std::shared_ptr<std::atomic<bool>> destroyed, std::latch& entered, std::latch& release)
        : destroyed_(std::move(destroyed)), entered_(entered), release_(release) {}
    ~GatedKeychain() override { destroyed_->store(true); }
    std::optional<std::string> get(std::string_view) override {
        // Copied first: if the keychain were destroyed meanwhile, its members would be gone.
        const auto destroyed = destroyed_;
        std::latch& release = release_;
        entered_.count_down();
        release.wait();
        return destroyed->load() ? "destroyed during the call" : "alive";
    }
    void set(std::string_view, std::string_view) override {}
    bool remove(std::string_view) override { return false; }

private:
    std::shared_ptr<std::atomic<bool>> destroyed_;
    std::latch& entered_;
    std::latch& release_;
};

TEST(Keychain, AKeychainReplacedDuringACallLivesUntilTheCallReturns) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    std::latch entered(1), release(1);
    set_system_keychain(std::make_shared<GatedKeychain>(destroyed, entered, release));
    std::optional<std::string> seen;
    std::thread reader([&] { seen = system_keychain()->get("x"); });
    entered.wait();
    set_system_keychain(make_memory_keychain());
    EXPECT_FALSE(destroyed->load());
    release.count_down();
    reader.join();
    EXPECT_EQ(seen, "alive");
    EXPECT_TRUE(destroyed->load());
    set_system_keychain(nullptr);
}

}  // namespace
}  // namespace qv
