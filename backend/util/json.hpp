// JSON as the stored files want it: ordered keys, UTF-8 as is, two-space records, single-line journals.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv {

using json = nlohmann::ordered_json;

// Two-space indented text with non-ASCII characters written as they are (invalid UTF-8 is replaced).
std::string dump_pretty(const json& value);

// One line with a blank after every comma and colon: {"a": 1, "b": [1, 2]}. No line end.
std::string dump_line(const json& value);

// Compact text without blanks (for hashing and wire bodies). Invalid UTF-8 is replaced.
std::string dump_compact(const json& value);

// Parses JSON text. Throws json::parse_error on malformed input and on nesting deeper than
// MAX_JSON_DEPTH (backend/util/json_limits.hpp), refused before anything is built.
json parse_json(std::string_view text);

}  // namespace qv
