// Uploaded bytes to clean plain text: the choice of kind (PDF, HTML, text, image), PDF extraction
// through the helper process, the HTML stripper, line-ending normalisation and the two PDF clean-up
// passes (repeated letterheads and footers, duplicated paragraphs). Deterministic: the same input
// always gives the same output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

// The document cannot be read at all; the message is shown to the user (the upload answers 400).
QV_DEFINE_ERROR(ParseError, Error);

inline constexpr std::size_t MIN_DUP_PARAGRAPH_CHARS = 50;
inline constexpr std::size_t MIN_PAGES_FOR_BOILERPLATE = 3;
inline constexpr std::size_t MAX_LETTERHEAD_LINES = 20;
inline constexpr std::size_t MAX_FOOTER_LINES = 10;
// Below this many characters of primary-extractor text the fallback extractor is tried.
inline constexpr std::size_t MIN_PRIMARY_PDF_CHARS = 20;

inline constexpr std::string_view IMAGE_MIME_TYPES[] = {"image/jpeg", "image/jpg", "image/png", "image/webp",
                                                        "image/gif",  "image/heic", "image/heif"};
inline constexpr std::string_view IMAGE_ENDINGS[] = {".jpg", ".jpeg", ".png", ".webp", ".gif", ".heic", ".heif"};

// What the clean-up removed, reported to the user as a trust signal.
struct CleanupStats {
    std::int64_t pages_total = 0;
    std::int64_t letterhead_lines_removed = 0;
    std::int64_t letterhead_pages_affected = 0;
    std::int64_t footer_lines_removed = 0;
    std::int64_t footer_pages_affected = 0;
    std::int64_t duplicate_paragraphs_removed = 0;
    std::int64_t chars_before = 0;
    std::int64_t chars_after = 0;

    std::int64_t chars_saved() const { return chars_after < chars_before ? chars_before - chars_after : 0; }
    bool has_changes() const {
        return letterhead_lines_removed > 0 || footer_lines_removed > 0 || duplicate_paragraphs_removed > 0;
    }
    // Every counter and chars_saved, in the order the interface reads them.
    json to_dict() const;
};

struct CleanupResult {
    std::string text;
    CleanupStats stats;
};

struct ParsedDocument {
    std::string name;       // the file name as uploaded
    std::string mime;       // the normalised media type
    std::string raw_bytes;  // the original content; empty once pseudonymised
    std::string text;       // the extracted text (UTF-8); empty for images
    std::optional<CleanupStats> cleanup_stats;  // PDFs only

    // Length of `text` in code points.
    std::size_t char_count() const;
    bool is_image() const { return mime.starts_with("image/"); }
};

// Reads the upload: PDF (by type or ".pdf" ending), HTML, text, image, in that order of precedence.
// PDFs are read by the helper process (pdf_text.hpp) and cleaned; HTML is stripped; text is decoded
// with U+FFFD for invalid bytes. Line endings become LF. Throws ParseError "Unsupported mime type:
// <mime>", "PDF parsing produced no text from either backend", "PDF too large or too complex to
// read", "PDF is encrypted …".
ParsedDocument parse_bytes(std::string_view name, std::string_view mime, std::string_view content);

// Both clean-up passes over the pages of a PDF. Never throws.
CleanupResult clean_pdf_pages(const std::vector<std::string>& pages);

// HTML markup to text: script and style elements, then every tag, become a blank; white-space runs
// collapse to one blank. Character entities are kept as they are.
std::string strip_html(std::string_view html);

// CRLF and lone CR become LF.
std::string normalise_line_endings(std::string_view text);

// Invalid UTF-8 replaced by U+FFFD, then line endings normalised.
std::string decode_text(std::string_view bytes);

// The media type inferred from an image file name's ending ("image/heic" for .heic and .heif),
// "application/octet-stream" for anything else.
std::string image_mime_from_name(std::string_view name);

}  // namespace qv
