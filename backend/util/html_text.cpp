// The markup stripper: a single forward scan instead of regular expressions, so that a page of
// unclosed tags cannot make it quadratic.
#include "backend/util/html_text.hpp"

#include <algorithm>
#include <cctype>

namespace qv {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Position of `needle` (lower-case ASCII) in `hay` at or after `from`, ignoring case; npos if none.
std::size_t find_icase(std::string_view hay, std::string_view needle, std::size_t from) {
    auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(std::min(from, hay.size())), hay.end(),
                          needle.begin(), needle.end(), [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) == b;
                          });
    return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

// `html` with every `name` element replaced by a space. The closing tag is searched once per element
// and an element without one is left to the tag pass, so the scan stays linear.
std::string drop_elements(std::string_view html, std::string_view name) {
    const std::string open = "<" + std::string(name);
    const std::string close = "</" + std::string(name);
    std::string out;
    out.reserve(html.size());
    std::size_t at = 0;
    while (at < html.size()) {
        const std::size_t start = find_icase(html, open, at);
        if (start == std::string_view::npos) break;
        const std::size_t end_tag = find_icase(html, close, start + open.size());
        const std::size_t end = end_tag == std::string_view::npos ? end_tag : html.find('>', end_tag);
        if (end == std::string_view::npos) break;  // no closing tag anywhere further on
        out.append(html.substr(at, start - at));
        out.push_back(' ');
        at = end + 1;
    }
    out.append(html.substr(std::min(at, html.size())));
    return out;
}

}  // namespace

std::string strip_html(std::string_view html) {
    const std::string without_scripts = drop_elements(html, "script");
    const std::string body = drop_elements(without_scripts, "style");
    std::string out;
    out.reserve(body.size());
    bool pending_space = false;
    auto emit = [&](char c) {
        if (is_space(c)) {
            pending_space = true;
            return;
        }
        if (pending_space && !out.empty()) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    };
    // A '<' after the last '>' opens no tag; knowing where that is keeps a run of them linear.
    const std::size_t last_close = body.rfind('>');
    std::size_t i = 0;
    while (i < body.size()) {
        // A tag is '<', at least one character other than '>', and '>'.
        if (body[i] == '<' && last_close != std::string::npos && i + 1 < last_close && body[i + 1] != '>') {
            const std::size_t close = body.find('>', i + 1);
            if (close != std::string::npos) {
                emit(' ');
                i = close + 1;
                continue;
            }
        }
        emit(body[i]);
        ++i;
    }
    return out;
}

}  // namespace qv
