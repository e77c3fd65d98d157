// Tests of the shared text helpers and the tolerant record readers: the byte sets trimming strips,
// code-point cuts on multi-byte and broken UTF-8, locale-free case folding and strict integer text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/util/json_fields.hpp"
#include "backend/util/text.hpp"

namespace qv {
namespace {

TEST(Trim, StripsOnlyTheGivenBytesFromBothEnds) {
    struct Case {
        std::string input;
        std::optional<std::string> chars;  // nothing: the default ASCII whitespace
        std::string expected;
    };
    const Case cases[] = {
        {" \t\n\v\f\r a b \r\n", std::nullopt, "a b"},
        {"\v12\f", std::nullopt, "12"},
        {"   ", std::nullopt, ""},
        {"", std::nullopt, ""},
        // A no-break space is not ASCII whitespace and stays.
        {"\xC2\xA0x\xC2\xA0", std::nullopt, "\xC2\xA0x\xC2\xA0"},
        // HTTP header blanks: line ends and form feeds are content there.
        {" \tvalue\r\n", " \t", "value\r\n"},
        {"\vvalue ", " \t\n\r", "\vvalue"},
        {"xx", "x", ""},
    };
    for (const Case& c : cases) {
        const std::string got(c.chars ? text::trim(c.input, *c.chars) : text::trim(c.input));
        EXPECT_EQ(got, c.expected) << "input '" << c.input << "'";
    }
    EXPECT_EQ(text::trim_left("  a  "), "a  ");
    EXPECT_EQ(text::trim_right("  a  "), "  a");
    EXPECT_EQ(text::trim_right(text::trim_left(" \ta \r\n", " \t"), " \t\r\n"), "a");
}

TEST(Utf8, PrefixAndLengthCountCodePointsNeverBytes) {
    struct Case {
        std::string input;
        std::size_t chars;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", 2, "ab"},
        {"abc", 5, "abc"},
        {"abc", 0, ""},
        {"äöü", 2, "äö"},               // two bytes each
        {"€x", 1, "€"},                 // three bytes
        {"😀😀", 1, "😀"},              // four bytes
        {"\x80\x80" "ab", 1, "\x80\x80"},  // stray continuation bytes at the start count as one
        {"a\x80" "b", 1, "a\x80"},      // later ones stay with the character before them
    };
    for (const Case& c : cases) EXPECT_EQ(text::utf8_prefix(c.input, c.chars), c.expected) << c.input;
    EXPECT_EQ(text::utf8_length("äöü€😀"), 5u);
    EXPECT_EQ(text::utf8_length("\x80" "a"), 2u);
    EXPECT_EQ(text::utf8_length(""), 0u);
}

TEST(CaseFolding, AsciiOnly) {
    EXPECT_EQ(text::lower("Content-TYPE: ÄÖ 1"), "content-type: ÄÖ 1");
    EXPECT_TRUE(text::iequals("Sec-WebSocket-Key", "sec-websocket-key"));
    EXPECT_FALSE(text::iequals("Host", "Hosts"));
    EXPECT_FALSE(text::iequals("Ä", "ä"));
}

TEST(IntegerText, WholeTextOrNothing) {
    struct Case {
        std::string_view input;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"42", 42},   {"+42", 42},  {"-7", -7},        {"0", 0},
        {"", {}},     {"+", {}},    {"4 2", {}},       {"42 ", {}},
        {"0x10", {}}, {"1.0", {}},  {"--1", {}},       {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(text::parse_integer(c.input), c.expected) << "'" << c.input << "'";
}

TEST(JoinAndSearch, SeparatorsOnlyBetweenParts) {
    EXPECT_EQ(text::join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(text::join(std::vector<std::string>{}, ", "), "");
    EXPECT_EQ(text::join({"x"}, "-"), "x");
    EXPECT_EQ(text::join({"x", "", "y"}, "-"), "x--y");
    EXPECT_TRUE(text::contains_any("rate limited (429)", {"quota", "429"}));
    EXPECT_FALSE(text::contains_any("fine", {"quota", "429"}));
}

TEST(RecordFields, ToleratesMissingAndForeignKinds) {
    const json record = json::parse(R"({"title": "T", "count": 3, "none": null, "on": "yes", "off": "", "list": []})");
    EXPECT_EQ(text_field(record, "title"), "T");
    EXPECT_EQ(text_field(record, "count"), "");
    EXPECT_EQ(text_field(record, "none"), "");
    EXPECT_EQ(text_field(record, "missing"), "");
    EXPECT_EQ(text_field(json::array({"title"}), "title"), "");
    EXPECT_TRUE(stored_flag(record, "on"));
    EXPECT_TRUE(stored_flag(record, "count"));
    EXPECT_FALSE(stored_flag(record, "off"));
    EXPECT_FALSE(stored_flag(record, "list"));
    EXPECT_FALSE(stored_flag(record, "missing"));
    EXPECT_FALSE(stored_flag(json("text"), "on"));
}

}  // namespace
}  // namespace qv
