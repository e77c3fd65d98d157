// url_fetch: reads one URL a model named, behind the gates that keep a model-chosen address away from
// this machine and its networks, from huge bodies and from binary formats.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/net/pinned_fetch.hpp"
#include "backend/tools/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

// Bytes read at most; the rest of a body is never received.
inline constexpr std::size_t MAX_FETCH_BYTES = 4u * 1024u * 1024u;
// Characters of text handed to the model at most.
inline constexpr std::size_t MAX_FETCH_TEXT_CHARS = 60000;
// Redirects followed at most.
inline constexpr int MAX_FETCH_REDIRECTS = 5;

struct FetchResult {
    std::string url;        // as passed in, trimmed
    std::string final_url;  // after redirects
    int status_code = 0;
    std::string content_type;  // media type, lower-cased, without parameters
    std::string text;
    bool truncated = false;
    std::size_t byte_size = 0;

    // {url, final_url, status_code, content_type, text, truncated, byte_size}, in that order.
    json to_json() const;
};

// Every address a host name resolves to; throws to say it does not resolve.
using HostResolver = std::function<awaitable<std::vector<asio::ip::address>>(std::string host)>;

struct UrlFetchOptions {
    // Defaults to the system resolver (resolve_all).
    HostResolver resolver;
    // Where a checked, pinned endpoint is really dialled (see HttpPin::dial); unset in the program.
    std::function<std::optional<HttpEndpoint>(const HttpEndpoint&)> dial;
    // Time-out on connecting and on each wait for more of the body.
    std::chrono::milliseconds timeout{std::chrono::seconds(15)};
};

class UrlFetch {
public:
    explicit UrlFetch(UrlFetchOptions options = {});

    // Fetches `url` and returns its text. Only http and https reach the network, and only hosts
    // whose every address is public; each redirect (at most 5) is checked the same way before it is
    // followed. Throws UrlFetchError with a message for the model; lets a cancellation through.
    awaitable<FetchResult> fetch(std::string url) const;

private:
    UrlFetchOptions options_;
};

// A GitHub web page of a file (github.com or www.github.com, /OWNER/REPO/blob/BRANCH/PATH) becomes the
// https URL of its raw content, without query or fragment; any other URL comes back unchanged.
std::string normalise_url(std::string_view url);

// Whether a fetched body of media type `type` (lower-cased, no parameters) is text enough to read.
bool is_text_media_type(std::string_view type);

}  // namespace qv
