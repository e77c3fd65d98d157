// JSON as the stored files want it: ordered keys, UTF-8 as is, two-space records, single-line journals.
// Also the one gate every text from outside passes before it becomes a value: nesting is bounded, so
// nothing that walks a parsed value (validators, writers, destructors) can run out of stack.
#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

using json = nlohmann::ordered_json;

// The deepest nesting of objects and arrays a parsed text may have. Far beyond any answer, record or
// request this program exchanges; small enough that recursive walks of a parsed value stay shallow.
constexpr std::size_t MAX_JSON_DEPTH = 128;

// Two-space indented text with non-ASCII characters written as they are (invalid UTF-8 is replaced).
std::string dump_pretty(const json& value);

// One line with a blank after every comma and colon: {"a": 1, "b": [1, 2]}. No line end.
std::string dump_line(const json& value);

// The start of dump_line's text: writing stops once at least `min_bytes` are written, so the result
// may run past `min_bytes` by part of one value and may end inside a multi-byte character (callers cut
// it to their own limit). For previews of values of any size or depth in messages.
std::string dump_line_prefix(const json& value, std::size_t min_bytes);

// Compact text without blanks (for hashing and wire bodies). Invalid UTF-8 is replaced.
std::string dump_compact(const json& value);

// The three writers above never recurse, whatever the value's depth.

// The deepest nesting of objects and arrays in `text`, counted without parsing or recursion: brackets
// inside strings are skipped, everything else is counted as it stands. For valid JSON this is the
// value's depth (a scalar is 0, [] is 1, [[]] is 2).
std::size_t json_text_depth(std::string_view text);

// Parses JSON text. Throws json::parse_error on malformed input and on nesting deeper than
// MAX_JSON_DEPTH (checked before anything is built).
json parse_json(std::string_view text);

}  // namespace qv
