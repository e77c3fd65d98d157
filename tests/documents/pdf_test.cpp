// PDFs through the helper program: text pages with the clean-up, scans, encryption, the bomb.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/documents/parsing.hpp"
#include "backend/documents/pdf_text.hpp"
#include "tests/support/pdf_writer.hpp"
#include "tests/support/scoped_env.hpp"
#include "backend/util/env.hpp"

using qv::test::make_deflate_bomb_pdf;
using qv::test::make_image_only_pdf;
using qv::test::make_text_pdf;

namespace qv {
namespace {

// Reads a named fixture as binary from the documents subfolder of the fixtures directory.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(QUORVANE_FIXTURES_DIR) + "/documents/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the ParseError message, or "(parsed)" when parsing succeeds, so a table case can compare
// a single string; other exception types propagate.
std::string parse_error(std::string_view name, std::string_view mime, const std::string& bytes) {
    try {
        parse_bytes(name, mime, bytes);
    } catch (const ParseError& e) {
        return e.what();
    }
    return "(parsed)";
}

// Small limits so the bomb is stopped quickly; restored after each test.
class SmallPdfLimits : public ::testing::Test {
protected:
    // Caps the helper at 768 MiB of address space (768 << 20 bytes), 2 CPU seconds and 20 seconds
    // of wall time; TearDown's nullopt goes back to the default limits.
    void SetUp() override {
        set_pdf_limits(PdfLimits{.address_space_bytes = std::uint64_t{768} << 20,
                                 .cpu_seconds = 2,
                                 .wall_time = std::chrono::seconds(20)});
    }
    void TearDown() override { set_pdf_limits(std::nullopt); }
};

// A frame is the payload's byte length, a newline, then the payload, and empty pages survive the
// round trip. "5\nabc" promises more bytes than follow, and "x\nabc" has no number, so both throw.
TEST(PdfFrames, RoundTripAndRejectMalformed) {
    const std::string framed = encode_page_frame("one\nline") + encode_page_frame("") + encode_page_frame("\xC3\xA4");
    EXPECT_EQ(decode_page_frames(framed), (std::vector<std::string>{"one\nline", "", "\xC3\xA4"}));
    EXPECT_THROW(decode_page_frames("5\nabc"), PdfExtractError);
    EXPECT_THROW(decode_page_frames("x\nabc"), PdfExtractError);
}

// Both extractors return one entry per page, including the empty middle page, which holds at most
// spaces and newlines, and neither leaves a form feed in any page.
TEST(PdfHelper, BothExtractorsReadEveryPage) {
    const std::string pdf = make_text_pdf({"First page text", "", "Third page \xC3\xBC" "ber"});
    for (auto extractor : {PdfExtractor::poppler, PdfExtractor::mutool}) {
        const auto pages = extract_pdf_pages(pdf, extractor);
        ASSERT_EQ(pages.size(), 3u);
        EXPECT_NE(pages[0].find("First page text"), std::string::npos);
        EXPECT_EQ(pages[1].find_first_not_of(" \n"), std::string::npos);
        EXPECT_NE(pages[2].find("Third page \xC3\xBC" "ber"), std::string::npos);
        for (const auto& p : pages) EXPECT_EQ(p.find('\f'), std::string::npos);
    }
}

// With an octet-stream mime, the .PDF extension picks the type. The shared letterhead is removed
// from pages 2 and 3 only, so its name occurs once, at offset 0.
TEST(ParsePdf, CleansLetterheadsAndReportsStats) {
    std::vector<std::string> pages;
    for (int i = 1; i <= 3; ++i)
        pages.push_back("Kanzlei Beispiel\nHauptstrasse 1\n\nFinding number " + std::to_string(i) + " stands here.");
    const ParsedDocument doc = parse_bytes("brief.PDF", "application/octet-stream", make_text_pdf(pages));
    EXPECT_EQ(doc.mime, "application/pdf");
    ASSERT_TRUE(doc.cleanup_stats.has_value());
    EXPECT_EQ(doc.cleanup_stats->pages_total, 3);
    EXPECT_EQ(doc.cleanup_stats->letterhead_pages_affected, 2);
    EXPECT_EQ(doc.text.find("Kanzlei Beispiel"), 0u);
    EXPECT_EQ(doc.text.find("Kanzlei Beispiel", 1), std::string::npos);
    EXPECT_NE(doc.text.find("Finding number 3 stands here."), std::string::npos);
    EXPECT_EQ(doc.text.find('\r'), std::string::npos);
}

// A scan and a file that only starts like a PDF share the generic no-text message, while
// encryption and the 400 MiB deflate bomb each get their own message under the small limits.
TEST_F(SmallPdfLimits, UnreadablePdfsFailWithAClearText) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"scan", make_image_only_pdf(2), "PDF parsing produced no text from either backend"},
        {"not a pdf", "%PDF-1.4 garbage", "PDF parsing produced no text from either backend"},
        {"encrypted", read_fixture("encrypted.pdf"),
         "PDF is encrypted (password-protected) and cannot be read. Remove the password and upload it again."},
        {"bomb", make_deflate_bomb_pdf(std::size_t{400} << 20), "PDF too large or too complex to read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_error("file.pdf", "application/pdf", c.bytes), c.error);
    }
}

// An unreachable helper path makes a single extraction throw, and parse_bytes, with both
// extractors failing, reports the generic no-text ParseError.
TEST_F(SmallPdfLimits, AMissingHelperIsAnExtractionFailure) {
    qv::set_env("QUORVANE_PDFTEXT", "/nonexistent/quorvane-pdftext");
    EXPECT_THROW(extract_pdf_pages(make_text_pdf({"x"}), PdfExtractor::poppler), PdfExtractError);
    EXPECT_EQ(parse_error("a.pdf", "", make_text_pdf({"x"})), "PDF parsing produced no text from either backend");
    qv::set_env("QUORVANE_PDFTEXT", std::nullopt);
}

// What one stand-in helper gives for each extractor: the text of its one page, or a failure.
struct ExtractorReply {
    std::optional<std::string> text;  // nothing: exits with an unreadable-file status
};

// A stand-in for the helper program that answers per extractor as told and records each run.
class ScriptedPdfHelper {
public:
    // Writes a shell script into a folder named only by the process id. The script discards its
    // stdin, appends "mutool" or "poppler" to the runs file depending on whether a --mutool
    // argument is present, then prints that extractor's scripted reply. chmod 0755 makes the
    // script runnable, and QUORVANE_PDFTEXT points at it while the object lives.
    ScriptedPdfHelper(const ExtractorReply& poppler, const ExtractorReply& mutool)
        : dir_(std::filesystem::temp_directory_path() / ("qv-pdfhelper-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        const auto script = dir_ / "helper.sh";
        std::ofstream out(script);
        out << "#!/bin/sh\ncat >/dev/null\ncase \"$*\" in\n*--mutool*) echo mutool >> '" << runs_path().string()
            << "'\n" << reply_lines(mutool) << ";;\n*) echo poppler >> '" << runs_path().string() << "'\n"
            << reply_lines(poppler) << ";;\nesac\n";
        out.close();
        ::chmod(script.c_str(), 0755);
        env_.emplace("QUORVANE_PDFTEXT", script.string());
    }
    // The environment override is dropped before the folder is deleted.
    ~ScriptedPdfHelper() {
        env_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The extractors run, in order.
    std::string runs() const {
        std::ifstream in(runs_path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    // Each helper run appends one line, so two runs read "poppler\nmutool\n".
    std::filesystem::path runs_path() const { return dir_ / "runs"; }

    // Emits one frame through printf: a reply of "tiny" becomes printf '%s\n%s' '4' 'tiny', which
    // prints "4", a newline, then "tiny". The length is in bytes, as the frame decoder expects.
    static std::string reply_lines(const ExtractorReply& reply) {
        if (!reply.text) return "exit 1\n";
        // One page frame: its length in bytes, a line end, the page.
        return "printf '%s\\n%s' '" + std::to_string(reply.text->size()) + "' '" + *reply.text + "'\n";
    }

    std::filesystem::path dir_;
    std::optional<test::ScopedEnv> env_;
};

// Poppler always runs first. Mutool runs only when poppler fails or its text is short: 45
// characters count as enough, while "tiny" and "tiny text" do not. The longer result is kept, the
// first text survives when the second fails or is empty, and an error appears only when both fail.
TEST(PdfFallback, TheSecondExtractorRunsOnlyForShortTextAndNeverLosesWhatTheFirstFound) {
    const std::string LONG_FIRST = "The first extractor read this whole sentence.";
    const std::string LONG_SECOND = "The second extractor read a longer sentence than the first.";
    struct Case {
        std::string label;
        ExtractorReply poppler, mutool;
        std::string runs;  // the extractors run
        std::string text;  // the document's text, or "error: <message>"
    };
    const std::vector<Case> cases = {
        {"enough text first", {LONG_FIRST}, {LONG_SECOND}, "poppler\n", LONG_FIRST},
        {"short first, longer second", {"tiny"}, {LONG_SECOND}, "poppler\nmutool\n", LONG_SECOND},
        {"first fails", {std::nullopt}, {LONG_SECOND}, "poppler\nmutool\n", LONG_SECOND},
        {"short first, second fails", {"tiny"}, {std::nullopt}, "poppler\nmutool\n", "tiny"},
        {"short first, second finds nothing", {"tiny text"}, {""}, "poppler\nmutool\n", "tiny text"},
        {"both fail", {std::nullopt}, {std::nullopt}, "poppler\nmutool\n",
         "error: PDF parsing produced no text from either backend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case builds its helper after the previous one is destroyed, since all share one
        // folder; the PDF content itself is ignored because the script discards its input.
        ScriptedPdfHelper helper(c.poppler, c.mutool);
        std::string text;
        try {
            text = parse_bytes("a.pdf", "application/pdf", make_text_pdf({"x"})).text;
        } catch (const ParseError& e) {
            text = std::string("error: ") + e.what();
        }
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(helper.runs(), c.runs);
    }
}

}  // namespace
}  // namespace qv
