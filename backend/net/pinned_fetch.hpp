// Fetching a URL someone else chose (a model) without letting curl decide where to connect: the
// caller resolves and checks the host's addresses, and the transfer may reach only those.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "backend/net/http_client.hpp"

namespace qv {

// An address and port a transfer connects to.
struct HttpEndpoint {
    asio::ip::address address;
    unsigned short port = 0;
};

// Where a pinned transfer may go. curl neither resolves the host nor reuses or keeps a connection,
// ignores proxy variables, and refuses to open a socket to any address outside `addresses`.
struct HttpPin {
    // Every address the URL's host may be reached at; curl's own resolution is never consulted.
    std::vector<asio::ip::address> addresses;
    // Runs after the check, on the endpoint about to be dialled: returns where to connect instead,
    // or nothing to refuse the connection. Runs on the HTTP client's thread. Unset in the program;
    // tests use it to send a pinned public address to a loopback fake and to refuse everything else.
    std::function<std::optional<HttpEndpoint>(const HttpEndpoint&)> dial;
};

// Called once the answer's status and header fields are in, before any of its body; return false to
// read no body (the reply is then marked truncated). Runs where `on_chunk` does, under the same rules.
using HttpResponseHook = std::function<bool(int status, const HttpHeaders& headers)>;

// http_fetch pinned to `pin`. The URL is parsed once and handed to curl in parsed form, so the host
// checked is the host connected to; `call.max_redirects` must be 0 (the caller follows redirects
// itself, checking each target). Throws as http_fetch, and HttpConnectError when no pinned
// address could be connected to.
awaitable<HttpReply> http_fetch_pinned(HttpCall call, HttpPin pin, HttpResponseHook on_response = {});

}  // namespace qv
