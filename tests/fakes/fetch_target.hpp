// A web site for the URL fetch to read, and the dialer that lets tests reach it: the fetch checks
// and pins public addresses, and the dialer sends those to this loopback fake while refusing (and
// recording) every other address, so a check that lets something through fails the test instead
// of reaching a real network.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "backend/net/pinned_fetch.hpp"
#include "tests/fakes/fake_server.hpp"

namespace qv::fakes {

// Pages of the fetch target (all GET):
//   /page.html        HTML with a script, a style and tags
//   /notes.csv        text/csv
//   /report.pdf       application/pdf
//   /data.jsonld      application/ld+json
//   /big.txt          5 MiB of text/plain
//   /latin1.txt       "café" in ISO-8859-1, declared as such
//   /unknown.txt      "café" in UTF-8, declared with a charset nobody knows
//   /hop/N            a 302 to /hop/N-1; /hop/0 answers "arrived"
//   /OWNER/REPO/BRANCH/README.md  markdown, as a raw-content host serves it
// Anything else is 404; tests add routes through server().
class FetchTarget {
public:
    FetchTarget();

    FakeServer& server() { return server_; }
    unsigned short port() const { return server_.port(); }
    std::vector<FakeRequest> requests() const { return server_.requests(); }
    std::size_t request_count() const { return server_.request_count(); }

private:
    FakeServer server_;
};

// The dial seam of pinned transfers for tests (HttpPin::dial).
class TestDialer {
public:
    TestDialer();

    // Connections to `address` (any port) go to 127.0.0.1:`port` instead.
    void route(const boost::asio::ip::address& address, unsigned short port);
    // The function to hand to the code under test. It outlives this object safely.
    std::function<std::optional<HttpEndpoint>(const HttpEndpoint&)> dial() const;
    // Endpoints that were routed to a fake, and endpoints refused, in order.
    std::vector<HttpEndpoint> routed() const;
    std::vector<HttpEndpoint> refused() const;

private:
    struct State {
        std::mutex mutex;
        std::vector<std::pair<boost::asio::ip::address, unsigned short>> routes;
        std::vector<HttpEndpoint> routed;
        std::vector<HttpEndpoint> refused;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qv::fakes
