// PDF text through the helper program `quorvane-pdftext`, one child process per PDF. The PDF
// libraries never run inside the server: a hostile file (a deflate bomb, a parser bug) can only
// exhaust or crash the helper, which limits its own memory and CPU time and is killed by the server
// after a wall-time bound. The helper reads the PDF on stdin and writes each page's text on stdout
// as "<decimal byte count>\n<bytes>".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/errors.hpp"

namespace qv {

// The helper could not read the PDF (damaged, not a PDF, the helper missing or crashed).
QV_DEFINE_ERROR(PdfExtractError, Error);
// The helper hit its memory or CPU limit, or ran past the wall-time bound and was killed.
QV_DEFINE_ERROR(PdfLimitExceeded, PdfExtractError);
// The PDF needs a password to be opened.
QV_DEFINE_ERROR(PdfEncrypted, PdfExtractError);

inline constexpr std::string_view PDF_HELPER_NAME = "quorvane-pdftext";

// The helper's exit codes besides 0 (success).
inline constexpr int PDF_EXIT_UNREADABLE = 2;
inline constexpr int PDF_EXIT_ENCRYPTED = 3;
inline constexpr int PDF_EXIT_LIMIT = 4;
inline constexpr int PDF_EXIT_USAGE = 64;

struct PdfLimits {
    std::uint64_t address_space_bytes = std::uint64_t{1} << 30;  // RLIMIT_AS of the helper
    int cpu_seconds = 30;                                         // RLIMIT_CPU of the helper
    std::chrono::milliseconds wall_time{std::chrono::seconds(30)};
};

enum class PdfExtractor {
    poppler,  // the primary: poppler's physical layout, page by page
    mutool,   // the fallback: `mutool draw -F txt`, run by the helper, split at form feeds
};

// The limits in force: set_pdf_limits' value, else QUORVANE_PDF_MAX_MEMORY_MB, QUORVANE_PDF_CPU_SECONDS
// and QUORVANE_PDF_WALL_SECONDS (positive integers) over the defaults above.
PdfLimits pdf_limits();
// Replaces the limits for the process (tests use small ones); nothing restores the rule above.
void set_pdf_limits(std::optional<PdfLimits> limits);

// The helper program: $QUORVANE_PDFTEXT when set; else the file of that name beside the running
// program, in the build tree above the resource folder, or in <prefix>/bin.
std::filesystem::path pdf_helper_path();

// The text of every page, in page order (a page without text is an empty string). Blocks until the
// helper ends; run it off the event loop. Throws PdfLimitExceeded, PdfEncrypted, PdfExtractError.
std::vector<std::string> extract_pdf_pages(std::string_view pdf, PdfExtractor extractor);

// Splits the helper's output into page texts. Throws PdfExtractError on a malformed frame.
std::vector<std::string> decode_page_frames(std::string_view output);

// One page text as the helper frames it.
std::string encode_page_frame(std::string_view page);

}  // namespace qv
