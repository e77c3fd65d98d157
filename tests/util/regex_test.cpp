// The PCRE2 wrapper: Unicode classes, subjects with invalid UTF-8, literal replacement, options.
#include "backend/util/regex.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Regex, FindsUnicodeWordsAndScansPastInvalidUtf8) {
    const Regex word(R"(\w+)");
    EXPECT_EQ(word.find("  Öhringen!"), "Öhringen");
    EXPECT_EQ(word.find("ab cd", 2), "cd");
    EXPECT_EQ(word.find("ab", 3), std::nullopt);
    // A broken byte sequence is neither matched nor a reason to give up on the rest.
    EXPECT_EQ(word.find("\xff\xfe  Straße"), "Straße");
    EXPECT_TRUE(Regex(R"(\bin (?:19|20)\d{2}\b)").matches("founded in 1999."));
    EXPECT_FALSE(Regex(R"(\bin (?:19|20)\d{2}\b)").matches("in 19999"));
}

TEST(Regex, ReplacesLiterallyWithOptionsAndRefusesBadPatterns) {
    const Regex script("<script[^>]*>.*?</script>", Regex::CASELESS | Regex::DOTALL);
    EXPECT_EQ(script.replace_all("a<SCRIPT x>\nb</script>c<script></script>d", "$1"), "a$1c$1d");
    EXPECT_EQ(Regex("_+").replace_all("a__b___c", "_"), "a_b_c");
    EXPECT_EQ(Regex("x").replace_all("\xffx\xff", "y"), "\xffy\xff");
    EXPECT_EQ(Regex("^b", Regex::MULTILINE).replace_all("a\nb", "B"), "a\nB");
    EXPECT_THROW(Regex("(unclosed"), RegexError);
}

}  // namespace
}  // namespace qv
