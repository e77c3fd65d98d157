// Code-point counting and trimming for the panel engine's messages and prompts.
#include "backend/panel/text_util.hpp"

namespace qv::text {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Count lead bytes; a continuation byte right at the start also counts so nothing is lost.
        if (!is_continuation(static_cast<unsigned char>(text[i])) || i == 0) ++count;
    }
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i > 0 && is_continuation(static_cast<unsigned char>(text[i]))) continue;
        if (seen == max_chars) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::string_view trim_left(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && is_space(text[start])) ++start;
    return text.substr(start);
}

std::string_view trim_right(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_space(text[end - 1])) --end;
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_right(trim_left(text)); }

}  // namespace qv::text
