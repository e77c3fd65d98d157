// The bounds on JSON from outside: how deep a parsed text may nest, how that is measured without
// parsing, and a preview writer that stops early. parse_json (json.hpp) refuses texts nested deeper
// than MAX_JSON_DEPTH with json::parse_error, checked before anything is built, so nothing that walks
// a parsed value (validators, writers, destructors) can run out of stack. The writers of json.hpp
// never recurse, whatever a value's depth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "backend/util/json.hpp"

namespace qv {

// The deepest nesting of objects and arrays a parsed text may have. Far beyond any answer, record or
// request this program exchanges; small enough that recursive walks of a parsed value stay shallow.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// The deepest nesting of objects and arrays in `text`, counted without parsing or recursion: brackets
// inside strings are skipped, everything else is counted as it stands. For valid JSON this is the
// value's depth (a scalar is 0, [] is 1, [[]] is 2).
std::size_t json_text_depth(std::string_view text);

// The start of dump_line's text: writing stops once at least `min_bytes` are written, so the result
// may run past `min_bytes` by part of one value and may end inside a multi-byte character (callers cut
// it to their own limit). For previews of values of any size or depth in messages.
std::string dump_line_prefix(const json& value, std::size_t min_bytes);

}  // namespace qv
