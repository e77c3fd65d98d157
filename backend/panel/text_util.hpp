// Small text helpers of the panel engine: lengths and cuts counted in Unicode code points (never
// bytes, so a cut never splits a UTF-8 sequence) and ASCII whitespace trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::text {

// Number of code points in UTF-8 text (a stray continuation byte counts as one).
std::size_t utf8_length(std::string_view text);

// The first `max_chars` code points of `text` (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// `text` without leading and trailing ASCII whitespace (blank, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view text);
std::string_view trim_left(std::string_view text);
std::string_view trim_right(std::string_view text);

}  // namespace qv::text
