// Charset decoding through glibc's iconv, with the replacement character for what does not decode.
#include "backend/tools/charset.hpp"

#include <iconv.h>

#include <cerrno>

#include "backend/context/bpe.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_utf8_name(std::string_view name) {
    const std::string lower = text::lower(name);
    return lower.empty() || lower == "utf-8" || lower == "utf8";
}

}  // namespace

// A charset name that is empty or spells UTF-8 (any case, with or without the hyphen) skips iconv
// and only has its invalid sequences repaired. Any other name that iconv_open rejects, such as a
// misspelled label, falls back to the same UTF-8 repair, so a bad label never fails the fetch.
std::string decode_charset(std::string_view bytes, std::string_view charset) {
    if (is_utf8_name(charset)) return context::sanitize_utf8(bytes);
    const std::string from(charset);
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return context::sanitize_utf8(bytes);
    std::string out;
    // Half again the input size is only a first guess; `out` grows on its own when a multibyte
    // target needs more.
    out.reserve(bytes.size() + bytes.size() / 2);
    char buffer[16384];
    // iconv takes a non-const input pointer but only reads through it and advances it.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        // iconv advances `in`, `in_left`, `o` and `o_left` past what it converted before stopping.
        // The next line therefore keeps the partial output of a call that ended on a full buffer
        // or a bad byte.
        const std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        if (rc != static_cast<std::size_t>(-1)) continue;
        // E2BIG only means the 16 KiB buffer filled up, so the loop goes round again with an empty
        // buffer.
        if (errno == E2BIG) continue;
        // EILSEQ (a byte that does not decode) or EINVAL (a sequence cut off at the end): one
        // replacement character, then go on after the byte.
        out.append(REPLACEMENT);
        ++in;
        --in_left;
        // Calling iconv with null input resets its shift state, so a stateful encoding does not
        // carry state from before the skipped byte.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    // The final call with null input but a real output buffer writes any closing shift sequence
    // that a stateful encoding still owes.
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    iconv_close(cd);
    return out;
}

// Parameters are read from the first ';' onward, so the media type itself is never taken for a
// parameter. For `text/html; Charset="ISO-8859-1"` the name matches without regard to case, and
// quotes are trimmed, which gives ISO-8859-1.
std::string content_type_charset(std::string_view content_type) {
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = content_type.find(';', at + 1);
        // For the last parameter, `next` is npos and is used directly as the substr length, so the
        // slice runs to the end.
        std::string_view param = text::trim(content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
        if (auto eq = param.find('='); eq != std::string_view::npos && text::iequals(text::trim(param.substr(0, eq)), "charset")) {
            std::string_view value = text::trim(param.substr(eq + 1));
            return std::string(text::trim(value, "\"'"));
        }
        at = next;
    }
    return {};
}

std::string media_type(std::string_view content_type) {
    // Everything before the first ';' is trimmed and lower-cased. For example, "Text/HTML ;
    // charset=x" gives "text/html".
    return text::lower(text::trim(content_type.substr(0, content_type.find(';'))));
}

}  // namespace qv
