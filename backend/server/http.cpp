// Request/response helpers: header and parameter look-ups, target and query decoding, body parsing,
// the response constructors.
#include "backend/server/http.hpp"
#include "backend/util/text.hpp"

#include <algorithm>
#include <cctype>

#include "backend/util/json_limits.hpp"

namespace qv {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

json detail_object(const json& detail) {
    json body = json::object();
    body["detail"] = detail;
    return body;
}

}  // namespace

ApiError::ApiError(int status, json detail)
    : Error(detail.is_string() ? detail.get<std::string>() : dump_compact(detail)),
      status_(status),
      detail_(std::move(detail)) {}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (text::iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::string Headers::value(std::string_view name, std::string_view fallback) const {
    auto v = get(name);
    return std::string(v ? *v : fallback);
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : fields_)
        if (text::iequals(k, name)) out.emplace_back(v);
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    erase(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return text::iequals(f.first, name); });
}

std::optional<std::string> Params::get(std::string_view name) const {
    for (const auto& [k, v] : pairs_)
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> Params::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : pairs_)
        if (k == name) out.push_back(v);
    return out;
}

std::string RequestHead::path_param(std::string_view name) const {
    auto v = path_params.get(name);
    if (!v) throw ApiError(500, "Route has no path parameter '" + std::string(name) + "'");
    return *v;
}

json HttpRequest::json_body() const {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
    // Refused before parsing, with its own answer: parse_json would only call it invalid.
    if (json_text_depth(body) > MAX_JSON_DEPTH) throw ApiError(400, "Request body is nested too deeply");
    json value;
    try {
        value = parse_json(body);
    } catch (const json::exception&) {
        throw ApiError(400, "Request body is not valid JSON");
    }
    if (!value.is_object()) throw ApiError(400, "Request body must be a JSON object");
    return value;
}

awaitable<void> HttpRequest::read_body(std::size_t limit) {
    if (!body_source) co_return;
    auto source = std::move(body_source);
    body_source = nullptr;
    body = co_await source(limit);
}

awaitable<void> ResponseWriter::write_line(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    co_await write(text);
}

awaitable<void> ResponseWriter::write_json_line(const json& value) { co_await write_line(dump_compact(value)); }

HttpResponse json_response(const json& value, int status) {
    HttpResponse r;
    r.status = status;
    r.headers.set("Content-Type", "application/json");
    r.body = dump_compact(value);
    return r;
}

HttpResponse error_response(int status, const json& detail) { return json_response(detail_object(detail), status); }

HttpResponse text_response(std::string body, std::string_view content_type, int status) {
    HttpResponse r;
    r.status = status;
    r.headers.set("Content-Type", content_type);
    r.body = std::move(body);
    return r;
}

HttpResponse empty_response(int status) {
    HttpResponse r;
    r.status = status;
    return r;
}

HttpResponse ndjson_response(StreamProducer producer, int status) {
    HttpResponse r;
    r.status = status;
    r.headers.set("Content-Type", "application/x-ndjson");
    r.stream = std::move(producer);
    return r;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

Params parse_query(std::string_view query_string) {
    Params params;
    while (!query_string.empty()) {
        auto amp = query_string.find('&');
        std::string_view part = query_string.substr(0, amp);
        query_string = amp == std::string_view::npos ? std::string_view{} : query_string.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string_view name = part.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
        params.add(percent_decode(name, true), percent_decode(value, true));
    }
    return params;
}

void parse_target(std::string_view target, RequestHead& head) {
    if (target.empty() || target.front() != '/') throw ApiError(400, "Invalid request target");
    head.target = std::string(target);
    auto q = target.find('?');
    head.raw_path = std::string(target.substr(0, q));
    head.query_string = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    head.path = percent_decode(head.raw_path);
    head.query = parse_query(head.query_string);
}

}  // namespace qv
