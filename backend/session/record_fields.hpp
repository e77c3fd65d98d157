// Small readers of session-record values shared by the index, the manager and the session routes:
// JSON truthiness, tolerant text fields, character-exact prefixes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "backend/util/json.hpp"

namespace qv {

// The truth of a JSON value: false, null, 0, empty text, empty list and empty object are false;
// everything else is true.
bool json_truthy(const json& value);

// record[key] when it is text, else the empty text (missing key, null or another kind).
std::string text_field(const json& record, std::string_view key);

// The first `n` characters (Unicode code points) of UTF-8 text; never cuts a character.
std::string utf8_prefix(std::string_view text, std::size_t n);

}  // namespace qv
