// Tolerant readers of stored JSON records (older records may lack a field or hold another kind):
// JSON truthiness and text fields.
#pragma once

#include <string>
#include <string_view>

#include "backend/util/json.hpp"

namespace qv {

// The truth of a JSON value: false, null, 0, empty text, empty list and empty object are false;
// everything else is true.
bool json_truthy(const json& value);

// record[key] when it is text, else the empty text (missing key, null or another kind).
std::string text_field(const json& record, std::string_view key);

// Whether record[key] is present and true in the sense of json_truthy.
bool stored_flag(const json& record, std::string_view key);

}  // namespace qv
