// Turning a fetched body into UTF-8 text by the charset its Content-Type names.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `bytes` decoded from `charset` into UTF-8. An empty or unknown charset reads as UTF-8; bytes that
// are invalid in the charset become U+FFFD.
std::string decode_charset(std::string_view bytes, std::string_view charset);

// The `charset` parameter of a Content-Type value (first one, name case-insensitive, quotes
// removed), or "" when there is none.
std::string content_type_charset(std::string_view content_type);

// The media type of a Content-Type value: lower-cased, without parameters, trimmed.
std::string media_type(std::string_view content_type);

}  // namespace qv
