// UTF-8 text as code points and back, for code that indexes and slices by character (chunk offsets,
// windows) rather than by byte.
#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// The code points of UTF-8 text; a byte that does not start a well-formed sequence (overlong forms,
// surrogates and values past U+10FFFF included) becomes U+FFFD.
std::u32string utf8_decode(std::string_view text);

// UTF-8 of code points (surrogates and values past U+10FFFF become U+FFFD).
std::string utf8_encode(std::u32string_view text);

}  // namespace qv::text
