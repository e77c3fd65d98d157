// Request readers shared by the session route groups.
#include "backend/api/route_support.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "backend/util/json_fields.hpp"
#include "backend/storage/errors.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

// Integers sent as text may carry blanks around them.
std::optional<std::int64_t> parse_integer_text(std::string_view text) {
    // Only space, tab, newline and carriage return are trimmed before parsing, so " 42\n" gives
    // 42.
    return text::parse_integer(text::trim(text, " \t\n\r"));
}

std::optional<std::int64_t> as_integer(const json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    // The 9.0e18 bound keeps the cast inside the int64 range, whose maximum is about 9.22e18.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Whole numbers written with a fraction (3.0) are still integers; 2.5 is not.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    // Numeric strings are accepted with the same blank trimming as query values.
    if (v.is_string()) return parse_integer_text(v.get_ref<const std::string&>());
    // Booleans, null, arrays and objects are not integers.
    return std::nullopt;
}

// Deeper than `limit`, found without recursion.
bool nested_deeper_than(const json& root, std::size_t limit) {
    // The root counts as depth 1 and scalars never count. With limit 2, {"a":{"b":{}}} reaches the
    // empty object at depth 3 and returns true, because even an empty container counts.
    std::vector<std::pair<const json*, std::size_t>> stack{{&root, 1}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
    return false;
}

}  // namespace

ApiError session_not_found(std::string_view session_id) {
    return ApiError(404, fmt::format("Session {} not found", session_id));
}

json read_json_object(const HttpRequest& request) {
    json body = request.json_body();
    // Depth is checked after parsing, and a body over MAX_BODY_DEPTH is answered 400.
    if (nested_deeper_than(body, MAX_BODY_DEPTH)) throw ApiError(400, "Request body is nested too deeply");
    return body;
}

bool body_flag(const json& body, std::string_view key, bool fallback) {
    const auto it = body.find(key);
    // An absent key gives the fallback. A present one is judged by json_truthy, whatever its type.
    return it == body.end() ? fallback : json_truthy(*it);
}

std::optional<std::int64_t> body_int(const json& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (auto value = as_integer(*it)) return value;
    // A present value that is not an integer, including null or 2.5, is answered 400 with its JSON
    // text, for example "limit must be an integer, got 2.5".
    throw ApiError(400, fmt::format("{} must be an integer, got {}", key, it->dump()));
}

std::optional<std::string> body_text(const json& body, std::string_view key) {
    const auto it = body.find(key);
    // A null value is treated the same as an absent key.
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ApiError(400, fmt::format("{} must be a string", key));
    return it->get<std::string>();
}

std::vector<std::string> body_text_list(const json& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_array()) throw ApiError(400, fmt::format("{} must be a list of strings", key));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < it->size(); ++i) {
        const json& item = (*it)[i];
        // The error names the failing index, for example "tags[2] must be a string".
        if (!item.is_string()) throw ApiError(400, fmt::format("{}[{}] must be a string", key, i));
        out.push_back(item.get<std::string>());
    }
    return out;
}

json body_object_list(const json& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return json::array();
    if (!it->is_array()) throw ApiError(400, fmt::format("{} must be a list of objects", key));
    for (std::size_t i = 0; i < it->size(); ++i)
        if (!(*it)[i].is_object()) throw ApiError(400, fmt::format("{}[{}] must be an object", key, i));
    // The array is returned unchanged once every element has been checked to be an object.
    return *it;
}

std::int64_t query_int(const HttpRequest& request, std::string_view key, std::int64_t fallback) {
    const auto text = request.query_param(key);
    if (!text) return fallback;
    if (auto value = parse_integer_text(*text)) return *value;
    // A parameter that is present but unparsable is answered 400, while an absent one takes the
    // fallback.
    throw ApiError(400, fmt::format("{} must be an integer, got '{}'", key, *text));
}

bool query_flag(const HttpRequest& request, std::string_view key) {
    const auto value = request.query_param(key);
    if (!value) return false;
    const std::string v = text::lower(text::trim(*value));
    // Matching ignores case and surrounding blanks. Any other value, including "0" or "false",
    // gives false.
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string query_stream_id(const HttpRequest& request) {
    auto stream = request.query_param("stream_id");
    // A missing or empty stream_id selects the "main" stream.
    return stream && !stream->empty() ? *stream : std::string("main");
}

AuditFields request_audit_fields(const HttpRequest& request, json data) {
    AuditFields fields;
    fields.actor = "user";
    fields.data = std::move(data);
    // The client IP is set only when the peer host is known, and the user agent only when that
    // header is sent.
    if (!request.peer_host.empty()) fields.client_ip = request.peer_host;
    if (const auto agent = request.header("User-Agent")) fields.user_agent = std::string(*agent);
    return fields;
}

// Stored records are read leniently. Items of the wrong type are dropped instead of failing the
// request, unlike the body readers above.
std::vector<std::string> stored_text_list(const json& record, std::string_view key) {
    std::vector<std::string> out;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

json stored_object_list(const json& record, std::string_view key) {
    json out = json::array();
    const auto it = record.find(key);
    if (it == record.end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_object()) out.push_back(item);
    return out;
}

std::int64_t stored_copies(const json& record) {
    const auto it = record.find("copies_per_provider");
    // A missing or non-integer value counts as one copy per provider.
    return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 1;
}

json load_session_or_404(const Persistence& store, std::string_view session_id) {
    try {
        json record = store.load_session(session_id);
        if (record.is_object()) return record;
    } catch (const RecordNotFound&) {
    } catch (const StorageDecodeError&) {
    } catch (const EnvelopeError&) {
    }
    // A missing record, a decode or envelope failure, or a non-object record all give the same
    // 404. Any other exception propagates.
    throw session_not_found(session_id);
}

}  // namespace qv
