// The server's own request and response types: what route handlers and request layers see instead of
// Beast. Also the one error type a handler throws to answer with a status and a `detail`.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

// Thrown by a handler (or a request layer) to answer with `status` and {"detail": detail}. The server
// turns it into the response in one place; everything else a handler throws becomes a logged 500.
// (Not HttpError: that name is the outbound client's transfer failure, backend/net/errors.hpp.)
class ApiError : public Error {
public:
    // `detail` is usually a text; a few answers carry an object or a list instead.
    ApiError(int status, json detail);

    int status() const noexcept { return status_; }
    const json& detail() const noexcept { return detail_; }
    std::string_view name() const noexcept override { return "ApiError"; }

private:
    int status_;
    json detail_;
};

// The stream of a streamed response went away (the client closed the connection).
QV_DEFINE_ERROR(ClientDisconnected, Error);

// Header fields in arrival order; names compare case-insensitively.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first field of that name, or nothing.
    std::optional<std::string_view> get(std::string_view name) const;
    // The first field of that name, or `fallback`.
    std::string value(std::string_view name, std::string_view fallback = {}) const;
    // Every field of that name, in arrival order.
    std::vector<std::string_view> all(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }

    // Replaces every field of that name by one.
    void set(std::string_view name, std::string_view value);
    // Adds a field, keeping those already there.
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// Decoded name/value pairs in their order (query parameters, path parameters).
class Params {
public:
    using Pair = std::pair<std::string, std::string>;

    // The first value of that name, or nothing.
    std::optional<std::string> get(std::string_view name) const;
    // Every value of that name, in order.
    std::vector<std::string> all(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    void add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }
    void clear() { pairs_.clear(); }

    const std::vector<Pair>& pairs() const { return pairs_; }
    bool empty() const { return pairs_.empty(); }

private:
    std::vector<Pair> pairs_;
};

// What plain requests and WebSocket upgrades have in common.
struct RequestHead {
    std::string path;          // percent-decoded path, as the request layers left it; routing uses it
    std::string raw_path;      // the path as it arrived on the wire (still percent-encoded), no query
    std::string target;        // the request target exactly as received (path and query)
    std::string query_string;  // the part after '?', undecoded
    Params query;              // decoded query parameters ('+' is a blank)
    Headers headers;
    Params path_params;        // filled by the router from the route's {name} segments
    std::string peer_host;     // the connecting peer's address ("" when unknown)
    unsigned short peer_port = 0;

    std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
    std::optional<std::string> query_param(std::string_view name) const { return query.get(name); }
    // The path parameter of that name. Throws ApiError 500 when the route has no such segment
    // (a programming error, not a client's).
    std::string path_param(std::string_view name) const;
};

// One plain HTTP request. The body is read when routing reaches a route (with that route's limit);
// request layers run before it is read.
struct HttpRequest : RequestHead {
    std::string method;  // upper case, as sent ("GET", "POST", ...)
    std::string body;

    // The body parsed as a JSON object; an empty body is an empty object. Throws ApiError 400
    // "Request body is not valid JSON" or "Request body must be a JSON object".
    json json_body() const;

    // Reads the body with the given byte limit unless it is already here. Throws ApiError 413 above
    // the limit. Requests built without a connection (tests) already hold their body.
    awaitable<void> read_body(std::size_t limit);

    // Set by the server: reads the rest of the request from the connection.
    std::function<awaitable<std::string>(std::size_t limit)> body_source;
};

// Sink of a streamed response: each write goes out at once as one chunk.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    // Sends the bytes. Throws ClientDisconnected when the client has gone.
    virtual awaitable<void> write(std::string_view data) = 0;
    // Sends the text and a line end (one NDJSON line).
    awaitable<void> write_line(std::string_view line);
    // Sends the value as one line of compact JSON.
    awaitable<void> write_json_line(const json& value);
};

// Produces a streamed response's body after its header has been sent.
using StreamProducer = std::function<awaitable<void>(ResponseWriter&)>;

struct HttpResponse {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body is produced by it, sent chunked, and `body` is ignored.
    StreamProducer stream;
};

// `value` as compact JSON (UTF-8 as is) with Content-Type application/json.
HttpResponse json_response(const json& value, int status = 200);
// {"detail": detail} with the given status (detail usually a text).
HttpResponse error_response(int status, const json& detail);
// A text body with the given media type.
HttpResponse text_response(std::string body, std::string_view content_type = "text/plain; charset=utf-8",
                           int status = 200);
// No body at all (204 by default).
HttpResponse empty_response(int status = 204);
// A chunked application/x-ndjson stream; the producer writes one line per event.
HttpResponse ndjson_response(StreamProducer producer, int status = 200);

// Percent-decodes `text`; with `plus_as_space`, '+' becomes a blank (query strings). Malformed escapes
// are kept as they are.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// Splits a query string into decoded pairs; a name without '=' has an empty value.
Params parse_query(std::string_view query_string);
// Splits a request target into its path (decoded and raw) and query. Throws ApiError 400 when the
// target is not a path beginning with '/'.
void parse_target(std::string_view target, RequestHead& head);

}  // namespace qv
