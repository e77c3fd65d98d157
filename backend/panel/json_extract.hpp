// Reading the JSON a model was asked to answer with: a code fence is stripped, then strict parsing,
// then the object inside surrounding prose, then the lenient repair; finally validation into a
// phase output record.
#pragma once

#include "backend/util/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The answer trimmed, with a leading ``` fence line (and a "json" tag, any case) and a trailing
// ``` cut off. A fence without a closing fence is still stripped at the start.
std::string_view strip_code_fence(std::string_view raw);

// The short answers of the judges (NLI, moderator): trimmed; a leading ``` dropped together with a
// "json" word (any case) right after it; everything from the last ``` on cut off; trimmed again.
std::string_view strip_judge_fence(std::string_view raw);

// Why a judge's answer could not be read: the strict parser's and the repair's errors, and the
// fence-stripped text they were given.
struct JudgeJsonFailure {
    std::string strict_error;
    std::string repair_error;
    std::string_view body;
};

// A judge's answer as JSON: strip_judge_fence, then strict parsing, then the lenient repair. When
// neither reads it, calls `fail` (which must throw the judge's own error); if `fail` returns, throws
// std::runtime_error with the repair error.
json parse_judge_json(std::string_view raw, const std::function<void(const JudgeJsonFailure&)>& fail);

// The JSON value in a model's answer, or nullopt when none can be read. In order: the fence-stripped
// text parsed strictly; the stretch from its first "{" to its last "}" parsed strictly; the repaired
// text, then the repaired stretch (first "{" to last "}", then first "{" to the end, for truncated
// answers), where a repaired result counts only if it is a non-empty object or list.
std::optional<json> extract_json(std::string_view raw);

// extract_json, or ModelSchemaError "Response was not valid JSON even after repair. Raw response
// (first 500 chars): {preview}" with the preview as a quoted string ("(empty response)" if empty).
json parse_model_json(std::string_view raw);

// parse_model_json, then validation into `Record` (a record of schemas.hpp). Throws
// ModelSchemaError: the one above, or "Response did not match {record name} schema: {explanation}.
// Parsed JSON: {first 500 characters of the parsed value as one-line JSON}".
template <typename Record>
Record parse_json_into(std::string_view raw);

}  // namespace qv
