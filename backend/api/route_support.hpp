// The conventions the session route groups share: reading request bodies and queries (unknown keys
// ignored, flags by truthiness, integers from numbers or numeric text, every wrong type or value a 400
// whose detail names the field), the "Session <id> not found" answer, and the audit fields of a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/audit/audit_log.hpp"
#include "backend/server/http.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"

namespace qv {

// Deepest nesting a request body may have: deeper input is refused before anything serialises it.
inline constexpr std::size_t MAX_BODY_DEPTH = 64;

// 404 {"detail": "Session <id> not found"}.
ApiError session_not_found(std::string_view session_id);

// The stored session record. Throws the 404 ApiError when it is missing or cannot be read or decoded.
json load_session_or_404(const Persistence& store, std::string_view session_id);

// The request body as a JSON object (empty body: empty object). Throws ApiError 400 when it is not
// JSON, not an object, or nested deeper than MAX_BODY_DEPTH.
json read_json_object(const HttpRequest& request);

// body[key] read as a flag by truthiness; `fallback` when the key is absent.
bool body_flag(const json& body, std::string_view key, bool fallback = false);

// body[key] as an integer: integral numbers and numeric text ("3", " 3 ") convert; nothing when the key
// is absent. Throws ApiError 400 "<key> must be an integer, got <value>" for anything else (null,
// booleans, fractions, lists, numbers beyond 64 bits).
std::optional<std::int64_t> body_int(const json& body, std::string_view key);

// body[key] as text; nothing when absent or null. Throws ApiError 400 "<key> must be a string".
std::optional<std::string> body_text(const json& body, std::string_view key);

// body[key] as a list of texts; empty when absent or null. Throws ApiError 400 "<key> must be a list
// of strings" or "<key>[<i>] must be a string".
std::vector<std::string> body_text_list(const json& body, std::string_view key);

// body[key] as a list of objects; an empty list when absent or null. Throws ApiError 400 "<key> must
// be a list of objects" or "<key>[<i>] must be an object".
json body_object_list(const json& body, std::string_view key);

// The query parameter as an integer, `fallback` when absent. Throws ApiError 400 "<key> must be an
// integer, got '<text>'".
std::int64_t query_int(const HttpRequest& request, std::string_view key, std::int64_t fallback);

// True when the query parameter is "1", "true", "yes" or "on" (any case, blanks around ignored).
bool query_flag(const HttpRequest& request, std::string_view key);

// The `stream_id` query parameter, "main" when absent or empty.
std::string query_stream_id(const HttpRequest& request);

// Actor "user", the peer's address (null when unknown), its User-Agent (null when absent) and `data`.
AuditFields request_audit_fields(const HttpRequest& request, json data);

// Tolerant readers of stored session fields (records written by older versions may lack them):
// the texts / objects of a stored list (other items skipped), and copies_per_provider (default 1).
std::vector<std::string> stored_text_list(const json& record, std::string_view key);
json stored_object_list(const json& record, std::string_view key);
std::int64_t stored_copies(const json& record);

}  // namespace qv
