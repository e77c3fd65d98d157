// Choosing the kind of an upload, PDF extraction with its fallback, the HTML stripper and the two
// clean-up passes. Lengths are counted in code points, as the user interface shows them.
#include "backend/documents/parsing.hpp"


#include <algorithm>
#include <memory>
#include <unordered_set>

#include "backend/context/bpe.hpp"
#include "backend/documents/pdf_text.hpp"
#include "backend/util/log.hpp"
#include "backend/util/regex.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

LogChannel& parse_log() {
    static LogChannel log("documents.parsing");
    return log;
}

bool is_space(char c) { return text::ASCII_SPACE.find(c) != std::string_view::npos; }

// Every run of white space as one blank, ends trimmed.
std::string normalise(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    bool pending = false;
    for (char c : line) {
        if (is_space(c)) {
            pending = !out.empty();
        } else {
            if (pending) out += ' ';
            pending = false;
            out += c;
        }
    }
    return out;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    std::size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            // A final line break ends the last line; it does not open another.
            if (start < text.size()) lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::string join_pages(const std::vector<std::string>& pages, std::string_view sep) {
    return text::join(pages, sep);
}

bool all_blank(const std::vector<std::string>& lines) {
    return std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return normalise(l).empty(); });
}

// The lines every page shares from the top (from_bottom: from the bottom, returned top to bottom).
std::vector<std::string> common_lines(const std::vector<std::vector<std::string>>& pages, std::size_t max_lines,
                                      bool from_bottom) {
    std::vector<std::string> common;
    if (pages.empty() || pages.front().empty()) return common;
    std::size_t limit = max_lines;
    for (const auto& p : pages) limit = std::min(limit, p.size());
    for (std::size_t k = 0; k < limit; ++k) {
        auto at = [&](const std::vector<std::string>& p) -> const std::string& {
            return from_bottom ? p[p.size() - 1 - k] : p[k];
        };
        const std::string first = normalise(at(pages.front()));
        bool same = std::all_of(pages.begin(), pages.end(), [&](const auto& p) { return normalise(at(p)) == first; });
        if (!same) break;
        common.push_back(at(pages.front()));
    }
    if (from_bottom) std::reverse(common.begin(), common.end());
    if (all_blank(common)) common.clear();
    return common;
}

bool starts_with_lines(const std::vector<std::string>& lines, const std::vector<std::string>& prefix,
                       std::size_t offset) {
    if (lines.size() < offset + prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (normalise(lines[offset + i]) != normalise(prefix[i])) return false;
    return true;
}

std::vector<std::string> remove_letterheads_and_footers(const std::vector<std::string>& pages, CleanupStats& stats) {
    std::vector<std::vector<std::string>> split;
    split.reserve(pages.size());
    for (const auto& p : pages) split.push_back(split_lines(p));
    const auto prefix = common_lines(split, MAX_LETTERHEAD_LINES, false);
    const auto suffix = common_lines(split, MAX_FOOTER_LINES, true);
    if (prefix.empty() && suffix.empty()) return pages;
    std::vector<std::string> out{pages.front()};
    std::int64_t head_pages = 0, foot_pages = 0;
    for (std::size_t i = 1; i < split.size(); ++i) {
        std::vector<std::string> lines = split[i];
        if (!prefix.empty() && starts_with_lines(lines, prefix, 0)) {
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
            ++head_pages;
        }
        if (!suffix.empty() && lines.size() >= suffix.size() &&
            starts_with_lines(lines, suffix, lines.size() - suffix.size())) {
            lines.erase(lines.end() - static_cast<std::ptrdiff_t>(suffix.size()), lines.end());
            ++foot_pages;
        }
        out.push_back(text::join(lines, "\n"));
    }
    stats.letterhead_lines_removed = static_cast<std::int64_t>(prefix.size()) * head_pages;
    stats.letterhead_pages_affected = head_pages;
    stats.footer_lines_removed = static_cast<std::int64_t>(suffix.size()) * foot_pages;
    stats.footer_pages_affected = foot_pages;
    return out;
}

std::string remove_duplicate_paragraphs(const std::string& text, CleanupStats& stats) {
    if (text::trim(text).empty()) return text;
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    std::size_t start = 0;
    while (true) {
        const auto sep = text.find("\n\n", start);
        const std::string paragraph = text.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        const std::string key = normalise(paragraph);
        if (text::utf8_length(key) < MIN_DUP_PARAGRAPH_CHARS) {
            kept.push_back(paragraph);
        } else if (seen.insert(key).second) {
            kept.push_back(paragraph);
        } else {
            ++stats.duplicate_paragraphs_removed;
        }
        if (sep == std::string::npos) break;
        start = sep + 2;
    }
    return text::join(kept, "\n\n");
}

// ---- HTML

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
    return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return name.ends_with(e); });
}

bool has_image_ending(std::string_view lower_name) {
    return std::any_of(std::begin(IMAGE_ENDINGS), std::end(IMAGE_ENDINGS),
                       [&](std::string_view e) { return lower_name.ends_with(e); });
}

std::size_t trimmed_length(const std::vector<std::string>& pages) {
    return text::trim(join_pages(pages, "\n")).size();
}

ParsedDocument parse_pdf(std::string_view name, std::string_view content) {
    std::vector<std::string> pages;
    try {
        pages = extract_pdf_pages(content, PdfExtractor::poppler);
    } catch (const PdfLimitExceeded& e) {
        // The fallback extractor needs even more memory and time on such files: give up at once.
        parse_log().warning("PDF helper stopped for {}: {}", name, e.what());
        throw ParseError("PDF too large or too complex to read");
    } catch (const PdfEncrypted&) {
        throw ParseError("PDF is encrypted (password-protected) and cannot be read. Remove the password and upload it again.");
    } catch (const PdfExtractError& e) {
        parse_log().warning("Primary PDF extraction failed for {}: {}", name, e.what());
    }
    if (trimmed_length(pages) < MIN_PRIMARY_PDF_CHARS) {
        try {
            // Its pages replace the first ones unless they hold less: a few characters beat none.
            auto second = extract_pdf_pages(content, PdfExtractor::mutool);
            if (trimmed_length(second) >= trimmed_length(pages)) pages = std::move(second);
        } catch (const PdfLimitExceeded& e) {
            parse_log().warning("PDF fallback helper stopped for {}: {}", name, e.what());
            throw ParseError("PDF too large or too complex to read");
        } catch (const PdfExtractError& e) {
            parse_log().warning("Fallback PDF extraction failed for {}: {}", name, e.what());
        }
    }
    for (auto& page : pages) page = normalise_line_endings(context::sanitize_utf8(page));
    const bool any_text = std::any_of(pages.begin(), pages.end(), [](const std::string& p) { return !text::trim(p).empty(); });
    if (!any_text) throw ParseError("PDF parsing produced no text from either backend");
    CleanupResult cleaned = clean_pdf_pages(pages);
    if (cleaned.stats.has_changes()) {
        const auto& s = cleaned.stats;
        parse_log().info(
            "PDF cleanup: pages={} letterhead_lines={} ({} pages) footer_lines={} ({} pages) duplicate_paragraphs={} "
            "chars {} -> {}",
            s.pages_total, s.letterhead_lines_removed, s.letterhead_pages_affected, s.footer_lines_removed,
            s.footer_pages_affected, s.duplicate_paragraphs_removed, s.chars_before, s.chars_after);
    }
    return ParsedDocument{.name = std::string(name),
                          .mime = "application/pdf",
                          .raw_bytes = std::string(content),
                          .text = std::string(text::trim(cleaned.text)),
                          .cleanup_stats = cleaned.stats};
}

}  // namespace

json CleanupStats::to_dict() const {
    return json{{"pages_total", pages_total},
                {"letterhead_lines_removed", letterhead_lines_removed},
                {"letterhead_pages_affected", letterhead_pages_affected},
                {"footer_lines_removed", footer_lines_removed},
                {"footer_pages_affected", footer_pages_affected},
                {"duplicate_paragraphs_removed", duplicate_paragraphs_removed},
                {"chars_before", chars_before},
                {"chars_after", chars_after},
                {"chars_saved", chars_saved()}};
}

std::size_t ParsedDocument::char_count() const { return text::utf8_length(text); }

std::string normalise_line_endings(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r') {
            out += '\n';
            if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::string decode_text(std::string_view bytes) { return normalise_line_endings(context::sanitize_utf8(bytes)); }

std::string strip_html(std::string_view html) {
    static const Regex script("<script[^>]*>.*?</script>", Regex::CASELESS | Regex::DOTALL);
    static const Regex style("<style[^>]*>.*?</style>", Regex::CASELESS | Regex::DOTALL);
    static const Regex tag("<[^>]+>");
    std::string text = script.replace_all(html, " ");
    text = style.replace_all(text, " ");
    text = tag.replace_all(text, " ");
    return normalise(text);
}

std::string image_mime_from_name(std::string_view name) {
    const std::string lower = text::lower(name);
    if (ends_with_any(lower, {".jpg", ".jpeg"})) return "image/jpeg";
    if (lower.ends_with(".png")) return "image/png";
    if (lower.ends_with(".webp")) return "image/webp";
    if (lower.ends_with(".gif")) return "image/gif";
    if (ends_with_any(lower, {".heic", ".heif"})) return "image/heic";
    return "application/octet-stream";
}

CleanupResult clean_pdf_pages(const std::vector<std::string>& pages) {
    CleanupResult result;
    CleanupStats& stats = result.stats;
    stats.pages_total = static_cast<std::int64_t>(pages.size());
    if (pages.empty()) return result;
    stats.chars_before = static_cast<std::int64_t>(text::utf8_length(join_pages(pages, "\n\n")));
    std::vector<std::string> kept =
        pages.size() >= MIN_PAGES_FOR_BOILERPLATE ? remove_letterheads_and_footers(pages, stats) : pages;
    result.text = remove_duplicate_paragraphs(join_pages(kept, "\n\n"), stats);
    stats.chars_after = static_cast<std::int64_t>(text::utf8_length(result.text));
    return result;
}

ParsedDocument parse_bytes(std::string_view name, std::string_view mime, std::string_view content) {
    const std::string lname = text::lower(name);
    const std::string lmime = text::lower(mime);
    if (lmime == "application/pdf" || lname.ends_with(".pdf")) return parse_pdf(name, content);
    if (lmime == "text/html" || lmime == "application/xhtml+xml" || ends_with_any(lname, {".html", ".htm"})) {
        return ParsedDocument{.name = std::string(name),
                              .mime = "text/html",
                              .raw_bytes = std::string(content),
                              .text = strip_html(decode_text(content)),
                              .cleanup_stats = std::nullopt};
    }
    if (lmime.starts_with("text/") || ends_with_any(lname, {".txt", ".md", ".rst"})) {
        return ParsedDocument{.name = std::string(name),
                              .mime = mime.empty() ? std::string("text/plain") : std::string(mime),
                              .raw_bytes = std::string(content),
                              .text = decode_text(content),
                              .cleanup_stats = std::nullopt};
    }
    const bool known_image = std::find(std::begin(IMAGE_MIME_TYPES), std::end(IMAGE_MIME_TYPES), lmime) !=
                             std::end(IMAGE_MIME_TYPES);
    if (known_image || has_image_ending(lname)) {
        return ParsedDocument{.name = std::string(name),
                              .mime = known_image ? std::string(mime) : image_mime_from_name(name),
                              .raw_bytes = std::string(content),
                              .text = {},
                              .cleanup_stats = std::nullopt};
    }
    throw ParseError("Unsupported mime type: " + std::string(mime));
}

}  // namespace qv
