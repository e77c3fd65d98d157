// YAML reading types scalars as YAML 1.1 readers do; writing quotes every text a reader could retype.
#include <gtest/gtest.h>

#include <cmath>

#include "backend/settings/yaml_text.hpp"
#include "backend/util/json.hpp"

namespace qv {
namespace {

using namespace std::string_literals;

TEST(YamlRead, PlainScalarsAreTypedQuotedOnesStayText) {
    struct Case {
        const char* yaml;
        json expected;
    };
    const Case cases[] = {
        {"v: ~", nullptr},           {"v:", nullptr},           {"v: null", nullptr},
        {"v: yes", true},            {"v: Off", false},         {"v: TRUE", true},
        {"v: 12", 12},               {"v: -3", -3},             {"v: 0x1F", 31},
        {"v: 012", 10},              {"v: 0o12", 10},           {"v: 1_000", 1000},
        {"v: 0.5", 0.5},             {"v: 1e-3", 0.001},        {"v: -2.", -2.0},
        {"v: '12'", "12"},           {"v: \"yes\"", "yes"},     {"v: !!str 0.5", "0.5"},
        {"v: 09", "09"},             {"v: 1.2.3", "1.2.3"},     {"v: 2024-01-01", "2024-01-01"},
        {"v: yEs", "yEs"},           {"v: |\n  a\n  b\n", "a\nb\n"},
        {"v: 99999999999999999999", 1e20},
    };
    for (const auto& c : cases) {
        json got = parse_yaml(c.yaml);
        EXPECT_EQ(got["v"], c.expected) << c.yaml;
    }
    EXPECT_TRUE(std::isinf(parse_yaml("v: -.inf")["v"].get<double>()));
    EXPECT_TRUE(parse_yaml("").is_null());
    EXPECT_EQ(parse_yaml("1: one")["1"], "one");  // keys are always text
}

TEST(YamlRead, SyntaxErrorsAndAbsurdNestingAreErrorsNotCrashes) {
    EXPECT_THROW(parse_yaml("a: [1, 2\nb: c"), YamlError);
    EXPECT_THROW(parse_yaml("a: b\n c: d\n  - e"), YamlError);
    EXPECT_THROW(parse_yaml(std::string(100000, '[') + std::string(100000, ']')), YamlError);
    EXPECT_THROW(parse_yaml("[a, b]: c"), YamlError);
}

// Texts that a YAML 1.1 or 1.2 reader would turn into something else if written plain.
TEST(YamlWrite, TextsReadBackAsTheSameText) {
    const std::string texts[] = {
        "yes", "No", "on", "OFF", "y", "n", "true", "null", "~", "", "0012", "12", "-1", "+1", "1e3", "1_000",
        "0x1F", "1:30", "2024-01-01", ".inf", ".nan", "=", "<<", " lead", "trail ", "a: b", "a #b", "#x", "- x",
        "? x", "@x", "`x", "'q'", "\"dq\"", "&a", "*a", "!tag", "%x", "[x]", "{x}", "multi\nline", "ends\n",
        "ends\n\n", "\nstarts", " \nx", "x\n \ny", "tab\there", "cr\rlf", "nul\0x"s, "ünïcödé — ok",
        "line\u2028sep", "nel\u0085x", "bom\ufeffx", "del\x7fx", "plain words", "BAAI/bge-m3",
        "claude-opus-4-6", "bge_m3_cosine + sonnet_nli", "it's", "x\\y", "invalid\xff utf8",
        "\u00a0nbsp", "nbsp\u00a0", "x:", "a,b", "Über", "é: x",
    };
    for (const std::string& text : texts) {
        json doc = {{"key", text}, {text.empty() ? "empty" : text, 1}, {"list", {text, {{"inner", text}}}}};
        std::string yaml = emit_yaml(doc);
        json back = parse_yaml(yaml);
        std::string expected = text;
        if (text.find('\xff') != std::string::npos) expected = "invalid\xEF\xBF\xBD utf8";
        EXPECT_EQ(back["key"], expected) << yaml;
        EXPECT_EQ(back["list"][0], expected) << yaml;
        EXPECT_EQ(back["list"][1]["inner"], expected) << yaml;
        EXPECT_TRUE(back.contains(expected.empty() ? "empty" : expected)) << yaml;
    }
}

TEST(YamlWrite, QuotesOnlyWhatNeedsQuotingAndKeepsOrder) {
    json doc = json::parse(R"({"z": "yes", "a": "0012", "m": "Strategist", "n": 2.0, "e": 1e-7, "b": false,
                               "nothing": null, "empty_map": {}, "empty_list": [], "ints": [5, 20, 60],
                               "role": "Zeile eins\nZeile zwei"})");
    EXPECT_EQ(emit_yaml(doc),
              "z: \"yes\"\n"
              "a: \"0012\"\n"
              "m: Strategist\n"
              "\"n\": 2.0\n"  // "n" is a boolean to some YAML 1.1 readers
              "e: 1.0e-07\n"
              "b: false\n"
              "nothing: null\n"
              "empty_map: {}\n"
              "empty_list: []\n"
              "ints:\n"
              "  - 5\n"
              "  - 20\n"
              "  - 60\n"
              "role: |-\n"
              "  Zeile eins\n"
              "  Zeile zwei\n");
}

TEST(YamlWrite, NumbersBooleansAndNestingRoundTrip) {
    json doc = json::parse(R"({"panel": [{"name": "A", "temperature": 0.5, "role_preset_id": null},
                                         {"name": "B", "temperature": 2.0}],
                               "nested": [[1, [2, 3]], {"a": {"b": [true, false]}}],
                               "big": 9007199254740993, "neg": -0.0001, "tiny": 5e-324, "huge": 1.5e300})");
    json back = parse_yaml(emit_yaml(doc));
    EXPECT_EQ(back, doc);
    EXPECT_TRUE(back["panel"][1]["temperature"].is_number_float());
}

}  // namespace
}  // namespace qv
