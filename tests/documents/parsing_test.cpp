// Kinds of upload, line endings, the HTML stripper and both clean-up passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/documents/parsing.hpp"

namespace qv {
namespace {

// Concatenates n copies of s: repeat("ab", 3) gives "ababab", and any n of 0 or less gives an
// empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One table row: upload name, declared mime (empty means none given), the bytes, then the expected
// mime and text.
struct KindCase {
    const char* name;
    const char* mime;
    std::string content;
    const char* expected_mime;
    std::string expected_text;
};

// A specific declared mime wins over the name (x.bin with an XHTML type becomes HTML), while an
// empty or octet-stream mime falls back to the extension, in either letter case. HTML loses its
// script and style blocks with their content, tags become spaces, and space runs collapse, but
// entities such as &amp; stay as written. CR LF and lone CR both become LF, and images get empty
// text.
TEST(ParseBytes, ChoosesTheKindAndNormalisesText) {
    const std::vector<KindCase> cases = {
        {"page.html", "", "<p>Hello</p><script>var x = 1;\n</script>\n<STYLE>p{}</STYLE><b>World</b> &amp; more", "text/html",
         "Hello World &amp; more"},
        {"x.bin", "application/xhtml+xml", "<html><body>A  <i>b</i></body></html>", "text/html", "A b"},
        {"notes.md", "", "line one\r\nline two\rline three\n", "text/plain", "line one\nline two\nline three\n"},
        {"data.csv", "text/csv", "a,b\r\n1,2", "text/csv", "a,b\n1,2"},
        {"bad.txt", "text/plain", "caf\xC3\xA9 \xFF end", "text/plain", "caf\xC3\xA9 \xEF\xBF\xBD end"},
        {"SCAN.HEIF", "application/octet-stream", "\x00\x01", "image/heic", ""},
        {"photo.JPG", "", "jpegbytes", "image/jpeg", ""},
        {"x", "image/png", "png", "image/png", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedDocument doc = parse_bytes(c.name, c.mime, c.content);
        EXPECT_EQ(doc.mime, c.expected_mime);
        EXPECT_EQ(doc.text, c.expected_text);
        // The raw bytes are kept unchanged whatever happens to the text.
        EXPECT_EQ(doc.raw_bytes, c.content);
        // None of these kinds produces clean-up statistics.
        EXPECT_FALSE(doc.cleanup_stats.has_value());
    }
}

// The error message carries the refused mime type.
TEST(ParseBytes, RefusesUnsupportedTypes) {
    try {
        parse_bytes("data.zip", "application/zip", "PK");
        FAIL() << "no ParseError";
    } catch (const ParseError& e) {
        EXPECT_STREQ(e.what(), "Unsupported mime type: application/zip");
    }
}

// char_count counts code points rather than bytes: these ten bytes hold four code points.
TEST(ParsedDocument, CountsCodePoints) {
    const ParsedDocument doc = parse_bytes("a.txt", "text/plain", "\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80x");
    EXPECT_EQ(doc.char_count(), 4u);
}

// A letterhead shared by only two pages is kept on both; pages are joined with one blank line, and
// stats with all counters at zero report no changes.
TEST(CleanPdfPages, TwoPagesKeepTheirLetterheads) {
    const auto result = clean_pdf_pages({"ACME GmbH\nStreet 1\n\nBody one", "ACME GmbH\nStreet 1\n\nBody two"});
    EXPECT_EQ(result.stats.letterhead_lines_removed, 0);
    EXPECT_EQ(result.text, "ACME GmbH\nStreet 1\n\nBody one\n\nACME GmbH\nStreet 1\n\nBody two");
    EXPECT_FALSE(result.stats.has_changes());
    EXPECT_EQ(result.stats.pages_total, 2);
}

// All four pages share three header lines, and page 3 differs only by a double space, yet it still
// matches, so spacing inside a line is ignored when comparing. Pages 2 to 4 each lose three lines
// (9 lines, 3 pages), while page 1 keeps its header.
TEST(CleanPdfPages, RemovesRepeatedLetterheadFromLaterPagesOnly) {
    std::vector<std::string> pages;
    for (int i = 1; i <= 4; ++i) {
        const std::string street = i == 3 ? "Main  Street 5" : "Main Street 5";
        pages.push_back("Dr. Weber Praxis\n" + street + "\n12345 Town\nContent of page " + std::to_string(i));
    }
    const auto result = clean_pdf_pages(pages);
    EXPECT_EQ(result.stats.letterhead_lines_removed, 9);
    EXPECT_EQ(result.stats.letterhead_pages_affected, 3);
    EXPECT_EQ(result.text,
              "Dr. Weber Praxis\nMain Street 5\n12345 Town\nContent of page 1\n\nContent of page 2\n\nContent of page "
              "3\n\nContent of page 4");
    EXPECT_TRUE(result.stats.has_changes());
    // chars_saved is derived as chars_before minus chars_after.
    EXPECT_EQ(result.stats.chars_saved(), result.stats.chars_before - result.stats.chars_after);
}

// A single empty page blocks all letterhead and footer removal, although three pages start with
// "Head".
TEST(CleanPdfPages, AnEmptyPageStopsBoilerplateRemoval) {
    const auto result = clean_pdf_pages({"Head\nA", "", "Head\nB", "Head\nC"});
    EXPECT_EQ(result.stats.letterhead_lines_removed, 0);
    EXPECT_EQ(result.stats.footer_lines_removed, 0);
}

// The shared footer is matched from the bottom line upwards, so a differing last line ("Seite i
// von 4") keeps "Confidential" above it on every page. In the second set, the two constant bottom
// lines go from pages 2 and 3: 2 lines times 2 pages gives 4.
TEST(CleanPdfPages, PageNumberFootersStopTheSuffix) {
    std::vector<std::string> pages;
    for (int i = 1; i <= 4; ++i)
        pages.push_back("Text " + std::to_string(i) + "\nConfidential\nSeite " + std::to_string(i) + " von 4");
    const auto result = clean_pdf_pages(pages);
    EXPECT_EQ(result.stats.footer_lines_removed, 0);
    EXPECT_EQ(result.stats.letterhead_lines_removed, 0);

    std::vector<std::string> constant;
    for (int i = 1; i <= 3; ++i) constant.push_back("Text " + std::to_string(i) + "\nConfidential\nwww.example.org");
    const auto removed = clean_pdf_pages(constant);
    EXPECT_EQ(removed.stats.footer_lines_removed, 4);
    EXPECT_EQ(removed.stats.footer_pages_affected, 2);
    EXPECT_EQ(removed.text, "Text 1\nConfidential\nwww.example.org\n\nText 2\n\nText 3");
}

// Paragraphs under 50 characters are never treated as duplicates. From 50 on, repeats are dropped
// even across pages and only the first copy stays: the second case drops one repeat on page 1 and
// the copy that makes up page 2, hence 2.
TEST(CleanPdfPages, DuplicateParagraphsFromFiftyCharacters) {
    const std::string p49 = repeat("x", 49);
    const std::string p50 = repeat("y", 50);
    struct Case {
        std::vector<std::string> pages;
        std::string text;
        std::int64_t removed;
    };
    const std::vector<Case> cases = {
        {{p49 + "\n\n" + p49 + "\n\n" + p49}, p49 + "\n\n" + p49 + "\n\n" + p49, 0},
        {{p50 + "\n\n" + p50, p50}, p50, 2},
        // Different inner spacing and line breaks still count as the same paragraph.
        {{"The quick brown fox jumps over the lazy dog near the river bank\n\nmiddle\n\nThe quick  brown fox\njumps "
          "over the lazy dog near the river bank"},
         "The quick brown fox jumps over the lazy dog near the river bank\n\nmiddle",
         1},
    };
    for (const auto& c : cases) {
        const auto result = clean_pdf_pages(c.pages);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.stats.duplicate_paragraphs_removed, c.removed);
    }
}

// has_changes stays false although chars_after is 20 below chars_before, so it looks only at the
// removal counters. to_dict writes the keys in a fixed order, with chars_saved computed as 100 -
// 80 = 20.
TEST(CleanupStats, DictOrderAndHasChanges) {
    CleanupStats stats;
    stats.pages_total = 3;
    stats.chars_before = 100;
    stats.chars_after = 80;
    EXPECT_FALSE(stats.has_changes());
    EXPECT_EQ(stats.to_dict().dump(),
              R"({"pages_total":3,"letterhead_lines_removed":0,"letterhead_pages_affected":0,"footer_lines_removed":0,)"
              R"("footer_pages_affected":0,"duplicate_paragraphs_removed":0,"chars_before":100,"chars_after":80,"chars_saved":20})");
}

}  // namespace
}  // namespace qv
