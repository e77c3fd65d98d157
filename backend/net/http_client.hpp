// Outbound HTTP for every vendor call, search, embedding, notification and update check: one libcurl
// multi handle per io_context, driven by a thread of its own. Light header: no curl, no Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/net/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

// Header fields in arrival order with case-insensitive lookup by name.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    void clear() { fields_.clear(); }

    // The value of the first field of that name, or nullopt.
    std::optional<std::string_view> find(std::string_view name) const;
    // The value of the first field of that name, or "" when there is none.
    std::string get(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name).has_value(); }
    // Every value of that name, in order (e.g. several Set-Cookie fields).
    std::vector<std::string_view> all(std::string_view name) const;

    const std::vector<Field>& fields() const { return fields_; }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// The largest body kept unless a call says otherwise.
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 64u * 1024u * 1024u;

// One request. Only `url` is required; the method defaults to GET.
struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as the request body when non-empty (or always for POST, PUT and PATCH).
    std::string body;
    // When set, serialised compactly on the client's thread and sent as `body` (which must then be
    // empty): a large request costs the loop nothing to write out.
    std::optional<json> json_body;
    // Parse a 2xx answer's body as JSON on the client's thread, into `HttpReply::json_body`. A body
    // that is not JSON leaves it empty; the body itself is kept either way.
    bool parse_json_answer = false;

    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    // Cap on the whole transfer, redirects included; zero means none (only for streams that a caller
    // bounds otherwise, e.g. with `low_speed_time` or by cancelling).
    std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
    // Gives up when less than one byte per second arrives for this long: the nearest thing curl has
    // to a per-read time-out.
    std::optional<std::chrono::seconds> low_speed_time;

    // Redirects followed at most; 0 returns the 3xx answer itself. Custom headers are resent to every
    // hop, other hosts included: never follow redirects on a call whose headers carry a secret.
    int max_redirects = 0;

    // The schemes curl may use, for the first request and every redirect alike (curl's comma list,
    // e.g. "https" for a download that must never fall back to plain HTTP).
    std::string protocols = "http,https";

    // Decoded body bytes kept at most. Reading stops at the cap and the reply is marked truncated;
    // the body then holds exactly the first `max_body_bytes` bytes.
    std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;

    // When set, body bytes go here piece by piece, in order, instead of into `HttpReply::body`.
    // Return false to stop reading (the reply is then marked truncated). Runs inside curl on the
    // client's thread while the caller waits, never after the caller has resumed (cancelled
    // included): it may touch the caller's own state but nothing the loop shares, and must not block.
    // An exception thrown here ends the transfer and reaches the caller.
    std::function<bool(std::string_view)> on_chunk;
};

struct HttpReply {
    int status = 0;
    HttpHeaders headers;       // of the final answer only (redirect hops are dropped)
    std::string body;          // empty when the call streamed through `on_chunk`
    std::string effective_url; // the URL of the final answer, after redirects
    bool truncated = false;    // reading stopped before the body's end (cap or `on_chunk`)
    std::size_t bytes_received = 0;  // decoded body bytes received, the piece that crossed the cap included
    std::optional<json> json_body;   // with `parse_json_answer`: the 2xx body parsed, if it was JSON
};

// Performs one HTTP request through the calling coroutine's io_context's client (the context must be
// run by one thread) and returns the final answer, whatever its status; the caller resumes on its
// own executor. Throws HttpTimeout, HttpConnectError,
// HttpRedirectLimit or HttpError when no complete answer arrives; rethrows what `on_chunk` threw.
// Cancelling the awaiting coroutine (its cancellation slot, e.g. `||` with a timer) ends the transfer
// at once and throws boost::system::system_error(operation_aborted).
awaitable<HttpReply> http_fetch(HttpCall call);

// Transfers currently in flight on `ioc`'s client (0 when it has none). For tests and diagnostics.
std::size_t http_active_transfers(asio::io_context& ioc);

// The URL as it may appear in logs and messages: scheme, host, port and path only (no user info,
// query or fragment). "<invalid URL>" when it cannot be parsed.
std::string redact_url(std::string_view url);

}  // namespace qv
