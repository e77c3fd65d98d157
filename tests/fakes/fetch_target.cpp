// The fetch target's pages and the test dialer.
#include "tests/fakes/fetch_target.hpp"

namespace qv::fakes {

FetchTarget::FetchTarget() {
    server_.script("GET", "/page.html",
                   FakeReply::text(200,
                                   "<html><head><title>T</title><style>p{color:red}</style>"
                                   "<script>var x = '<b>';</script></head>"
                                   "<body><p>Hello,\n  <b>world</b></p> &amp; more</body></html>",
                                   "text/html; charset=utf-8"));
    server_.script("GET", "/notes.csv", FakeReply::text(200, "a,b\n1,2\n", "text/csv"));
    server_.script("GET", "/report.pdf", FakeReply::text(200, "%PDF-1.7 ...", "application/pdf"));
    server_.script("GET", "/data.jsonld", FakeReply::text(200, "{}", "application/ld+json"));
    server_.script("GET", "/big.txt", FakeReply::text(200, std::string(5u * 1024u * 1024u, 'x'), "text/plain"));
    server_.script("GET", "/latin1.txt", FakeReply::text(200, "caf\xE9", "text/plain; Charset=\"ISO-8859-1\""));
    server_.script("GET", "/unknown.txt", FakeReply::text(200, "caf\xC3\xA9", "text/plain; charset=x-no-such-set"));
    server_.handle("GET", "/hop/", [](const FakeRequest& r) {
        const int n = std::stoi(r.path.substr(5));
        if (n <= 0) return FakeReply::text(200, "arrived");
        return FakeReply::redirect(302, "/hop/" + std::to_string(n - 1));
    }, PathMatch::prefix);
    server_.handle("GET", "/", [](const FakeRequest& r) {
        if (r.path.size() > 10 && r.path.substr(r.path.size() - 10) == "/README.md")
            return FakeReply::text(200, "# Readme\nraw markdown", "text/markdown");
        return FakeReply::text(404, "not found");
    }, PathMatch::prefix);
}

TestDialer::TestDialer() : state_(std::make_shared<State>()) {}

void TestDialer::route(const boost::asio::ip::address& address, unsigned short port) {
    std::lock_guard lock(state_->mutex);
    state_->routes.emplace_back(address, port);
}

std::function<std::optional<HttpEndpoint>(const HttpEndpoint&)> TestDialer::dial() const {
    return [state = state_](const HttpEndpoint& to) -> std::optional<HttpEndpoint> {
        std::lock_guard lock(state->mutex);
        for (const auto& [address, port] : state->routes) {
            if (address == to.address) {
                state->routed.push_back(to);
                return HttpEndpoint{boost::asio::ip::make_address("127.0.0.1"), port};
            }
        }
        state->refused.push_back(to);
        return std::nullopt;
    };
}

std::vector<HttpEndpoint> TestDialer::routed() const {
    std::lock_guard lock(state_->mutex);
    return state_->routed;
}

std::vector<HttpEndpoint> TestDialer::refused() const {
    std::lock_guard lock(state_->mutex);
    return state_->refused;
}

}  // namespace qv::fakes
