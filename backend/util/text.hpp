// The one home of small text helpers every layer uses: ASCII trimming and case folding, lengths and
// cuts counted in Unicode code points (never bytes, so a cut never splits a UTF-8 sequence), joining.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

// The ASCII whitespace `trim` strips by default: blank, \t, \n, \v, \f, \r.
inline constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";

// Number of code points in UTF-8 text (a stray continuation byte at the start counts as one).
std::size_t utf8_length(std::string_view text);

// The first `max_chars` code points of `text` (all of it when shorter). The view points into `text`.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// `text` without leading and trailing bytes from `chars` (ASCII whitespace unless told otherwise).
// Protocol parsers pass their own set, e.g. " \t" for HTTP header blanks.
std::string_view trim(std::string_view text, std::string_view chars = ASCII_SPACE);
std::string_view trim_left(std::string_view text, std::string_view chars = ASCII_SPACE);
std::string_view trim_right(std::string_view text, std::string_view chars = ASCII_SPACE);

// `text` with ASCII letters A-Z folded to a-z; every other byte (UTF-8 included) unchanged.
std::string lower(std::string_view text);

// Whether `a` and `b` are equal ignoring ASCII case (header names, scheme and host names).
bool iequals(std::string_view a, std::string_view b);

// The whole of `text` as a decimal integer with an optional sign ('+' or '-'); nothing when it is
// empty, holds anything else or is out of range. Callers trim first if blanks are allowed.
std::optional<std::int64_t> parse_integer(std::string_view text);

// Whether `haystack` holds any of `needles` as a substring.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles);

// The parts with `separator` between them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string join(std::initializer_list<std::string_view> parts, std::string_view separator);

}  // namespace qv::text
