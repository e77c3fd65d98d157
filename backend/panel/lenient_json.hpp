// Lenient repair of almost-JSON text as models write it, used by the model client's extraction.
// It keeps valid JSON byte for byte and mends faults in place, keeping the original spacing.
#pragma once

#include "backend/util/json_repair.hpp"  // JsonRepairError

#include <string>
#include <string_view>

namespace qv {

// Rewrites `text` into strict JSON text. Valid JSON comes back byte for byte unchanged; otherwise
// these faults are mended, with the original spacing kept wherever possible:
//   - trailing commas, missing commas between items, stray leading or doubled commas, "..." items;
//   - single-quoted strings, unquoted keys, unquoted text values ({"a": hello} -> "hello");
//   - a missing colon after a key, a missing value (-> null);
//   - unclosed strings, objects and lists at the end of the text; mismatched or surplus closers;
//   - a missing closing quote before ", <next item>" ({"a": "x, "b": 1});
//   - unescaped quotes inside a string when they are not followed by a delimiter;
//   - raw control characters in strings (escaped), invalid escapes (backslash dropped);
//   - // and /* */ comments outside strings (removed), a ``` fence around the text (removed);
//   - Python literals True, False, None and JavaScript undefined;
//   - truncated numbers ("2." -> 2.0, ".5" -> 0.5, "1e" -> 1e0, "-" -> -0); numbers with leading
//     zeros or trailing junk become text ("01", "2021-01-01").
// Throws JsonRepairError when no JSON value can be read or text other than closers, a fence or
// comments follows the value (prose around the JSON is the caller's business, see json_extract.hpp).
std::string repair_model_json(std::string_view text);

}  // namespace qv
