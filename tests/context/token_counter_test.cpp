// Tests of the cl100k_base encoder and the token counter against the reference tokenizer's golden ids.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>

#include "backend/context/token_counter.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/json.hpp"

namespace qv::context {
namespace {

const json& golden() {
    static const json data = [] {
        std::ifstream in(std::string(QUORVANE_FIXTURES_DIR) + "/context/cl100k_golden.json");
        std::stringstream text;
        text << in.rdbuf();
        return parse_json(text.str());
    }();
    return data;
}

const json& golden_case(std::string_view name) {
    for (const auto& c : golden()["cases"])
        if (c["name"] == name) return c;
    throw std::runtime_error("no golden case " + std::string(name));
}

std::vector<std::uint32_t> golden_ids(std::string_view name) {
    return golden_case(name)["ids"].get<std::vector<std::uint32_t>>();
}

const Cl100kEncoder& encoder() {
    static const auto enc = Cl100kEncoder::load(default_rank_file());
    return *enc;
}

TEST(Cl100kEncoder, MatchesReferenceIdsAndCountsOnEveryGoldenText) {
    ASSERT_GE(golden()["cases"].size(), 30u);
    EXPECT_EQ(encoder().vocabulary_size(), 100256u);
    for (const auto& c : golden()["cases"]) {
        const std::string text = c["text"];
        SCOPED_TRACE(c["name"].get<std::string>());
        EXPECT_EQ(encoder().encode(text), c["ids"].get<std::vector<std::uint32_t>>());
        EXPECT_EQ(encoder().count(text), c["count"].get<std::size_t>());
        EXPECT_EQ(count_tokens(text), c["count"].get<std::size_t>());
    }
}

TEST(Cl100kEncoder, MongolianVowelSeparatorIsNotWhitespace) {
    // PCRE2's own \s would put U+180E into the blank runs and split these texts differently.
    for (const char* name : {"u180e_between_letters", "u180e_between_words", "u180e_leading_run"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(encoder().encode(golden_case(name)["text"].get<std::string>()), golden_ids(name));
    }
}

TEST(Cl100kEncoder, InvalidUtf8IsReadAsReplacementCharacter) {
    const auto expected = golden_ids("replacement_char");  // "a\uFFFDb"
    EXPECT_EQ(encoder().encode("a\xFF" "b"), expected);
    EXPECT_EQ(encoder().encode("a\xE2\x82" "b"), expected);  // truncated sequence: one replacement
    EXPECT_EQ(sanitize_utf8("a\xED\xA0\x80"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(Cl100kEncoder, InvalidBytesInsideEmojiAndCjkRunsAreReadAsReplacementCharacters) {
    // Each raw text holds stray bytes where its golden text (as the reference decodes the same bytes)
    // holds U+FFFD: a truncated four-byte sequence, a never-valid lead byte and its continuation, a
    // lone continuation byte, a truncated joiner right before a joiner.
    const struct {
        const char* golden;
        std::string raw;
    } cases[] = {
        {"replacement_in_emoji",
         "\U0001F389\xF0\x9F\x8E\U0001F389\xC0\x80\U0001F44D\U0001F3FD\xBF\U0001F468\u200D\xE2\x80\u200D\U0001F466"},
        {"replacement_char", "a\xF4\x8F" "b"},  // a four-byte sequence cut after its second byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        EXPECT_EQ(sanitize_utf8(c.raw), golden_case(c.golden)["text"].get<std::string>());
        EXPECT_EQ(encoder().encode(c.raw), golden_ids(c.golden));
    }
}

TEST(Cl100kEncoder, MillionSpacesEncodeAsTheReferencePeriodSuggests) {
    // The reference is checked (by the fixture's generator) to encode a run of n spaces as
    // n / period copies of the period's ids followed by the ids of the remainder.
    const auto& period = golden()["space_run_period"];
    const std::size_t p = period["period"];
    const auto block = period["period_ids"].get<std::vector<std::uint32_t>>();
    const std::size_t n = 1'000'000;
    ASSERT_EQ(n % p, 64u);
    std::vector<std::uint32_t> expected;
    for (std::size_t i = 0; i < n / p; ++i) expected.insert(expected.end(), block.begin(), block.end());
    const auto tail = golden_ids("spaces_64");
    expected.insert(expected.end(), tail.begin(), tail.end());

    EXPECT_EQ(encoder().encode(std::string(n, ' ')), expected);
}

TEST(Cl100kEncoder, TableDrivenSplitAgreesWithThePatternOnMixedCharacters) {
    // Random texts over characters that sit on every edge of the pattern: contractions and the long
    // s, letters and numbers old and new (some past the classified planes), marks, blanks that are
    // and are not line ends, U+180E, joiners and selectors inside emoji, unassigned and private code
    // points, and bytes that are not UTF-8.
    const std::vector<std::string> alphabet{
        "a", "Z", "s", "t", "re", "ve", "m", "ll", "d", "S", "0", "7", " ", " ", "\t", "\n", "\r", "'", "!", ".",
        "-", std::string(1, '\0'), "\x1B", "\u00E4", "\u00DF", "\u017F", "\u042F", "\u6211", "\u0E01",
        "\u093E", "\u0301", "\u00B2", "\u00BD", "\u216B", "\u0663", "\uFF12", "\u00A0", "\u0085",
        "\u2003", "\u3000", "\u2028", "\u180E", "\u200B", "\U0001F389", "\U0001F3FD", "\u200D", "\uFE0F",
        "\U0001F1E9", "\u2764", "\u1C89", "\U00010D4A", "\U0001E4D0", "\U0002B739", "\U00031350",
        "\U0001CCF0", "\U0001E5F1", "\U00020000", "\u0378", "\uE000", "\U0010FFFD", "\xFF", "\xC0"};
    std::mt19937 rng(20261216);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        for (std::size_t i = 0, n = rng() % 40; i < n; ++i) text += alphabet[rng() % alphabet.size()];
        SCOPED_TRACE(text);
        ASSERT_EQ(encoder().piece_ends(text), encoder().piece_ends(text, true));
    }
    for (const auto& c : golden()["cases"]) {
        const std::string text = c["text"];
        EXPECT_EQ(encoder().piece_ends(text), encoder().piece_ends(text, true)) << c["name"];
    }
}

// The merge as plainly as it can be written: parts as strings, the lowest-ranked adjacent pair
// (leftmost on ties) joined until no pair ranks, a piece that is a token taken whole.
std::vector<std::uint32_t> plain_merge(const std::unordered_map<std::string, std::uint32_t>& ranks,
                                       const std::string& piece) {
    if (const auto it = ranks.find(piece); it != ranks.end()) return {it->second};
    std::vector<std::string> parts;
    for (char c : piece) parts.emplace_back(1, c);
    for (;;) {
        std::size_t best_at = parts.size();
        std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const auto it = ranks.find(parts[i] + parts[i + 1]);
            if (it != ranks.end() && it->second < best) {
                best = it->second;
                best_at = i;
            }
        }
        if (best_at == parts.size()) break;
        parts[best_at] += parts[best_at + 1];
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
    }
    std::vector<std::uint32_t> ids;
    for (const auto& p : parts) ids.push_back(ranks.at(p));
    return ids;
}

TEST(Cl100kEncoder, MergeAgreesWithAPlainMergeOnRandomRunsOfManyScripts) {
    // Runs without blanks of emoji (with joiners, selectors, skin tones and flags), CJK, Cyrillic,
    // Devanagari, Thai, Latin letters and replacement characters make pieces from one byte to a few
    // hundred, cut by the merge into spans of every length on both sides of its scan limit.
    std::unordered_map<std::string, std::uint32_t> ranks;
    {
        std::ifstream in(default_rank_file());
        std::string token, rank;
        while (in >> token >> rank) ranks.emplace(std::string(as_view(base64_decode(token))), std::stoul(rank));
    }
    ASSERT_EQ(ranks.size(), encoder().vocabulary_size());
    const std::vector<std::string> alphabet{
        "\U0001F389", "\U0001F44D", "\U0001F3FD", "\u200D", "\uFE0F", "\U0001F1E9", "\U0001F1EA", "\u2764",
        "\U0001F525", "\U0001F468", "\u6211", "\u4EEC", "\u9700", "\u8981", "\u3002", "\u0440", "\u0435",
        "\u0437", "\u0443", "\u043B", "\u0928", "\u092E", "\u0942", "\u093E", "\u0E01", "\u0E32", "\u0E23",
        "\u0E31", "x", "q", "a", "b", "!", "\uFFFD", "\u00E9"};
    std::mt19937 rng(1612);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const std::size_t n = round % 3 == 0 ? rng() % 200 : rng() % 30;
        for (std::size_t i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
        std::vector<std::uint32_t> expected;
        std::size_t from = 0;
        for (const std::size_t end : encoder().piece_ends(text, true)) {
            const auto ids = plain_merge(ranks, text.substr(from, end - from));
            expected.insert(expected.end(), ids.begin(), ids.end());
            from = end;
        }
        ASSERT_EQ(encoder().encode(text), expected) << text;
    }
}

TEST(TokenCounter, MissingTableFallsBackToCharacterEstimate) {
    const TokenCounter counter("/nonexistent/cl100k_base.tiktoken");
    EXPECT_EQ(counter.encoder(), nullptr);
    EXPECT_EQ(counter.count(""), 0u);
    EXPECT_EQ(counter.count("abc"), 1u);          // never 0 for non-empty text
    EXPECT_EQ(counter.count("abcdefghi"), 2u);    // 9 / 4 rounded down
    EXPECT_EQ(counter.count("äöüäöüäö"), 2u);     // characters, not bytes
    EXPECT_EQ(counter.count("Hello, world!"), 3u);
}

TEST(TokenCounter, MalformedTableFallsBackToo) {
    const auto file = std::filesystem::temp_directory_path() / "qv_context_bad.tiktoken";
    std::ofstream(file) << "IQ== 0\nnot-a-line\n";
    const TokenCounter counter(file);
    EXPECT_EQ(counter.encoder(), nullptr);
    EXPECT_EQ(counter.count("Hello, world!"), 3u);
    std::filesystem::remove(file);
}

TEST(TokenCounter, MessageListAddsRoleAndFraming) {
    const json messages = json::parse(R"([
        {"role": "system", "content": "Hello, world!"},
        {"role": "user"},
        {"content": null},
        "stray"
    ])");
    const std::size_t expected =
        (count_tokens("Hello, world!") + count_tokens("system") + 4) + (count_tokens("user") + 4) + 4 + 4;
    EXPECT_EQ(count_message_tokens(messages), expected);
    EXPECT_EQ(count_message_tokens(json::array()), 0u);
}

}  // namespace
}  // namespace qv::context
