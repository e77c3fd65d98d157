// Lenient repair of the almost-JSON that language models write: code fences, trailing commas,
// unescaped quotes and raw line breaks inside strings, single-quoted strings, bare keys, Python
// literals, comments, prose around the value and unclosed strings, arrays or objects.
#pragma once

#include <string>
#include <string_view>

#include "backend/util/errors.hpp"

namespace qv {

QV_DEFINE_ERROR(JsonRepairError, Error);

// JSON text for the first object or array found in `text`, repaired as well as it can be; the
// result is meant for parse_json, which may still reject it. Text before the value and after its
// end is dropped. Throws JsonRepairError when `text` holds no '{' or '['.
std::string repair_json(std::string_view text);

}  // namespace qv
