// The fetch gates and the hand-followed redirect loop. Each hop resolves its host once, refuses it
// unless every address is public, and connects only to those addresses (pinned in curl, checked
// again when the socket opens), so a name that changes its answer between check and connect
// (DNS rebinding) cannot move the connection.
#include "backend/tools/url_fetch.hpp"

#include <curl/curl.h>

#include <memory>

#include "backend/net/cancellation.hpp"
#include "backend/net/resolve.hpp"
#include "backend/tools/address_policy.hpp"
#include "backend/tools/charset.hpp"
#include "backend/util/html_text.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

// A separate static from the registry's, but it logs on the same "tools" channel.
const LogChannel& log() {
    static const LogChannel channel("tools");
    return channel;
}

constexpr std::string_view USER_AGENT = "Quorvane/" QUORVANE_VERSION " (url_fetch; +https://quorvane.app)";
// Text formats are listed first and every other type is still accepted at q=0.5; whatever arrives
// is then judged by its Content-Type in the response hook.
constexpr std::string_view ACCEPT = "text/html, text/markdown, text/plain, application/json, application/xml, */*;q=0.5";

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The handle is freed by curl_url_cleanup and is null if curl cannot allocate one.
UrlHandle new_url() { return UrlHandle(curl_url(), &curl_url_cleanup); }

// Any error or missing part yields an empty string, so callers test for emptiness instead of curl
// codes; curl's buffer is freed after it is copied.
std::string part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* out = nullptr;
    if (curl_url_get(url, which, &out, flags) != CURLUE_OK || !out) return {};
    std::string value(out);
    curl_free(out);
    return value;
}

std::string in_quotes(std::string_view value) { return "'" + std::string(value) + "'"; }

// Brackets are stripped from an IPv6 literal before lower-casing: "[::1]" → "::1".
std::string lower_host(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return text::lower(host);
}

// Loopback names are refused by name, before any resolution.
bool blocked_name(std::string_view host) {
    return host == "localhost" || host == "ip6-localhost" || host == "ip6-loopback";
}

// A URL checked for scheme and host, still to be judged by its addresses.
struct ParsedUrl {
    std::string text;  // curl's own rendering: what is fetched
    std::string scheme;
    std::string host;  // lower-cased, without brackets or zone
};

// The scheme and host of `url`, or UrlFetchError with the gate's message.
ParsedUrl parse_checked(const std::string& url, CURLU* base = nullptr) {
    // With a base, the URL is parsed relative to it, as a redirect's Location is; the base is
    // duplicated so it stays untouched.
    UrlHandle handle = base ? UrlHandle(curl_url_dup(base), &curl_url_cleanup) : new_url();
    if (!handle) throw UrlFetchError("URL fetch failed for " + in_quotes(url) + ": out of memory");
    // CURLU_NON_SUPPORT_SCHEME lets curl accept any scheme, so the scheme check below can name the
    // scheme it rejects.
    const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        // Tell a foreign scheme apart from a broken URL: both are refused before any network use.
        const auto colon = url.find(':');
        // Text counts as having a scheme when the first character outside the scheme alphabet is a
        // colon past position 0. "ftp:x" that fails to parse is refused by name, while "http:" or
        // "no url" falls through to the missing-host message.
        if (colon != std::string::npos && colon > 0 &&
            url.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") == colon) {
            const std::string scheme = text::lower(url.substr(0, colon));
            if (scheme != "http" && scheme != "https")
                throw UrlFetchError("Only http/https URLs are allowed; got scheme=" + in_quotes(scheme));
        }
        throw UrlFetchError("URL is missing a host: " + in_quotes(url));
    }
    ParsedUrl out;
    out.scheme = text::lower(part(handle.get(), CURLUPART_SCHEME));
    if (out.scheme != "http" && out.scheme != "https")
        throw UrlFetchError("Only http/https URLs are allowed; got scheme=" + in_quotes(out.scheme));
    out.host = lower_host(part(handle.get(), CURLUPART_HOST));
    if (out.host.empty()) throw UrlFetchError("URL is missing a host: " + in_quotes(url));
    // Any "%zone" suffix is cut, so the address check sees the bare address: "fe80::1%eth0" →
    // "fe80::1".
    if (auto zone = out.host.find('%'); zone != std::string::npos) out.host.resize(zone);
    // curl's own rendering is what is requested and what a redirect is resolved against.
    out.text = part(handle.get(), CURLUPART_URL);
    return out;
}

}  // namespace

json FetchResult::to_json() const {
    json out = json::object();
    out["url"] = url;
    out["final_url"] = final_url;
    out["status_code"] = status_code;
    out["content_type"] = content_type;
    out["text"] = text;
    out["truncated"] = truncated;
    out["byte_size"] = byte_size;
    return out;
}

std::string normalise_url(std::string_view url) {
    UrlHandle handle = new_url();
    const std::string text(url);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return text;
    const std::string host = text::lower(part(handle.get(), CURLUPART_HOST));
    if (host != "github.com" && host != "www.github.com") return text;
    const std::string path = part(handle.get(), CURLUPART_PATH);
    // /OWNER/REPO/blob/BRANCH/PATH: three single segments around "blob", then a non-empty rest.
    std::vector<std::string_view> segments;
    std::string_view rest = path;
    if (rest.empty() || rest.front() != '/') return text;
    rest.remove_prefix(1);
    // Takes four segments, each ending in a slash: o, r, blob, main, leaving rest "docs/a.md". An
    // empty segment, as in "//", or fewer than four slashes returns the URL unchanged.
    for (int i = 0; i < 4; ++i) {
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || slash == 0) return text;
        segments.push_back(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
    }
    if (segments[2] != "blob" || rest.empty()) return text;
    return "https://raw.githubusercontent.com/" + std::string(segments[0]) + "/" + std::string(segments[1]) + "/" +
           std::string(segments[3]) + "/" + std::string(rest);
}

// Matches by prefix of the media type: "text/csv" and "application/json" pass, while
// "application/pdf" does not.
bool is_text_media_type(std::string_view type) {
    if (type.substr(0, 5) == "text/") return true;
    for (std::string_view allowed : {"application/json", "application/xml", "application/rss+xml",
                                     "application/atom+xml", "application/xhtml+xml"})
        if (type.substr(0, allowed.size()) == allowed) return true;
    return false;
}

UrlFetch::UrlFetch(UrlFetchOptions options) : options_(std::move(options)) {
    // A caller's resolver is kept; without one, hosts are resolved with resolve_all.
    if (!options_.resolver) options_.resolver = [](std::string host) { return resolve_all(std::move(host)); };
}

namespace {

// The addresses of `host` when every one of them is public; nothing when any is not, or when the
// name does not resolve.
awaitable<std::optional<std::vector<asio::ip::address>>> public_addresses(const HostResolver& resolver,
                                                                         const std::string& host) {
    // Empty and loopback names are refused without a lookup, and IP literals skip DNS.
    if (host.empty() || blocked_name(host)) co_return std::nullopt;
    std::vector<asio::ip::address> addresses;
    if (auto literal = literal_address(host)) {
        addresses.push_back(*literal);
    } else {
        try {
            addresses = co_await resolver(host);
        } catch (const std::exception& e) {
            // A cancellation propagates; any other resolver failure counts as "not public".
            if (is_cancellation(e)) throw;
            co_return std::nullopt;
        }
    }
    if (addresses.empty()) co_return std::nullopt;
    // A single non-public address rejects the whole host, so a name with mixed answers is refused.
    for (const auto& address : addresses)
        if (!is_public_address(address)) co_return std::nullopt;
    co_return addresses;
}

}  // namespace

awaitable<FetchResult> UrlFetch::fetch(std::string url) const {
    // The trimmed text is what errors quote and what result.url reports.
    const std::string original(text::trim(url));
    if (original.empty()) throw UrlFetchError("Empty URL");
    // The host is checked as asked for, before rewriting; a rewritten URL has a different host
    // (raw.githubusercontent.com) and is checked again below.
    const ParsedUrl first = parse_checked(original);
    auto addresses = co_await public_addresses(options_.resolver, first.host);
    if (!addresses)
        throw UrlFetchError("Host " + in_quotes(first.host) +
                            " is not a public address — url_fetch cannot read private / loopback / link-local "
                            "networks to avoid SSRF.");
    const std::string normalised = normalise_url(original);
    log().info("url_fetch START url={} (normalised={})", redact_url(original), redact_url(normalised));

    ParsedUrl current = first;
    if (normalised != original) {
        current = parse_checked(normalised);
        addresses = co_await public_addresses(options_.resolver, current.host);
        if (!addresses)
            throw UrlFetchError("Host " + in_quotes(current.host) +
                                " is not a public address — url_fetch cannot read private / loopback / link-local "
                                "networks to avoid SSRF.");
    }

    // Used only in the timeout message: 2500 ms → "2.5".
    const double timeout_seconds = static_cast<double>(options_.timeout.count()) / 1000.0;
    // Each pass is one hop; the loop leaves only by co_return or a throw.
    for (int hop = 0;; ++hop) {
        struct Answer {
            int status = 0;
            std::string location;
            std::string content_type;
            bool readable = false;
        };
        // The hooks capture shared_ptrs, so any copy of a hook and this frame see the same state.
        auto answer = std::make_shared<Answer>();
        auto body = std::make_shared<std::string>();
        auto counted = std::make_shared<std::size_t>(0);
        auto capped = std::make_shared<bool>(false);

        HttpCall call;
        call.url = current.text;
        call.headers = {{"User-Agent", std::string(USER_AGENT)}, {"Accept", std::string(ACCEPT)}};
        // Connect and low-speed times follow the options, while the total is fixed at two minutes
        // whatever they say.
        call.connect_timeout = options_.timeout;
        call.low_speed_time = std::chrono::duration_cast<std::chrono::seconds>(options_.timeout);
        call.total_timeout = std::chrono::minutes(2);
        // Returns true only for a 2xx answer of a text media type; a missing Content-Type counts
        // as octet-stream and so is unreadable. For redirects and other statuses it returns false,
        // and the reason is read back from `answer` after the call.
        HttpResponseHook on_response = [answer](int status, const HttpHeaders& headers) {
            answer->status = status;
            answer->location = headers.get("Location");
            answer->content_type = headers.get("Content-Type");
            if (status >= 300 && status < 400 && !answer->location.empty()) return false;
            if (status < 200 || status > 299) return false;
            const std::string type = answer->content_type.empty() ? "application/octet-stream"
                                                                  : media_type(answer->content_type);
            answer->readable = is_text_media_type(type);
            return answer->readable;
        };
        // Every offered byte is counted, including those of the dropped piece, so byte_size can
        // exceed MAX_FETCH_BYTES.
        call.on_chunk = [body, counted, capped](std::string_view piece) {
            *counted += piece.size();
            if (*counted > MAX_FETCH_BYTES) {
                *capped = true;  // the piece that crossed the cap is dropped whole
                return false;
            }
            body->append(piece);
            return true;
        };

        // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
        HttpPin pin{*addresses, options_.dial};
        HttpReply reply;
        try {
            reply = co_await http_fetch_pinned(std::move(call), std::move(pin), std::move(on_response));
        } catch (const HttpTimeout&) {
            throw UrlFetchError("URL fetch timed out after " + fmt::format("{:.1f}", timeout_seconds) +
                                "s: " + in_quotes(original));
        } catch (const HttpError& e) {
            throw UrlFetchError("URL fetch failed for " + in_quotes(original) + ": " + e.what());
        }

        // The hook's status is used when it ran; otherwise the reply's status.
        const int status = answer->status ? answer->status : reply.status;
        if (status >= 300 && status < 400 && !answer->location.empty()) {
            // Since hop starts at 0, at most MAX_FETCH_REDIRECTS redirects are followed: with a
            // limit of 5, the sixth throws.
            if (hop + 1 > MAX_FETCH_REDIRECTS)
                throw UrlFetchError("URL exceeded redirect limit (" + std::to_string(MAX_FETCH_REDIRECTS) +
                                    "): " + in_quotes(original));
            UrlHandle base = new_url();
            curl_url_set(base.get(), CURLUPART_URL, current.text.c_str(), 0);
            const ParsedUrl next = parse_checked(answer->location, base.get());
            addresses = co_await public_addresses(options_.resolver, next.host);
            if (!addresses)
                throw UrlFetchError("Redirect terminated at a non-public host " + in_quotes(next.host) +
                                    " — refusing to read.");
            // `addresses` now holds the new host's checked addresses, which the next hop's pin
            // uses.
            current = next;
            continue;
        }
        if (status < 200 || status > 299)
            throw UrlFetchError("URL returned HTTP " + std::to_string(status) + ": " + in_quotes(original));
        const std::string type =
            answer->content_type.empty() ? "application/octet-stream" : media_type(answer->content_type);
        // Reached only for 2xx answers, where `readable` was set from the media type.
        if (!answer->readable)
            throw UrlFetchError("Content-Type " + in_quotes(answer->content_type.empty() ? type : answer->content_type) +
                                " is not a text format. For PDFs / images, upload them via the Documents panel "
                                "instead — they go through the fact-digest pipeline and Voyage embeddings.");

        FetchResult result;
        result.url = original;
        result.final_url = current.text;
        result.status_code = status;
        result.content_type = type;
        result.truncated = *capped;
        result.byte_size = *counted;
        // The body is decoded with the Content-Type charset, and HTML is stripped only for html
        // and xhtml; other text comes back as decoded.
        std::string decoded = decode_charset(*body, content_type_charset(answer->content_type));
        if (type == "text/html" || type == "application/xhtml+xml") decoded = strip_html(decoded);
        // The character cap is applied after stripping, so `truncated` is set by either the byte
        // cap or this cut.
        const std::string_view cut = text::utf8_prefix(decoded, MAX_FETCH_TEXT_CHARS);
        if (cut.size() < decoded.size()) {
            result.truncated = true;
            decoded.resize(cut.size());
        }
        result.text = std::move(decoded);
        log().info("url_fetch DONE url={} final={} ct={} bytes={} chars={} truncated={}", redact_url(original),
                   redact_url(result.final_url), result.content_type, result.byte_size,
                   text::utf8_length(result.text), result.truncated);
        co_return result;
    }
}

}  // namespace qv
