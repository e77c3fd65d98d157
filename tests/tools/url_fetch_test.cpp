// Tests of the URL fetch: the address gates (a table of hosts and redirects that must never be
// reached), pinning against rebinding and proxies, and what comes back for each kind of page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backend/tools/address_policy.hpp"
#include "backend/tools/url_fetch.hpp"
#include "tests/fakes/fetch_target.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/tools/scripted_resolver.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

// Both addresses are expected public by the AddressPolicy table. Only PUBLIC_A is routed to the
// target by default.
const char* const PUBLIC_A = "93.184.216.34";
const char* const PUBLIC_B = "151.101.1.1";

// A fetch target reachable as http://site.example:<port>/ through the test dialer.
struct Rig {
    fakes::FetchTarget target;
    fakes::TestDialer dialer;
    test::ScriptedResolver resolver;
    // Declared last because it is built from resolver.resolver() and dialer.dial(), which must
    // already exist.
    UrlFetch fetcher;

    // site.example always answers PUBLIC_A, since a single queued answer repeats. The dialer maps
    // that address to the target's port, so a connection to the checked address lands on the local
    // fake.
    Rig() : fetcher(UrlFetchOptions{.resolver = resolver.resolver(), .dial = dialer.dial()}) {
        resolver.answer("site.example", {PUBLIC_A});
        dialer.route(asio::ip::make_address(PUBLIC_A), target.port());
    }
    std::string site(const std::string& path) const {
        return "http://site.example:" + std::to_string(target.port()) + path;
    }
    FetchResult fetch(const std::string& url) { return test::run(fetcher.fetch(url)); }
    // The fetch's error message; fails the test when the fetch succeeds.
    std::string error(const std::string& url) {
        try {
            fetch(url);
        } catch (const UrlFetchError& e) {
            return e.what();
        }
        ADD_FAILURE() << url << " was fetched";
        return {};
    }
};

// rfind starting at position 0 only finds the prefix at the very start.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Every refused host's message is "Host '<host>'" followed by this text.
const std::string NOT_PUBLIC =
    " is not a public address — url_fetch cannot read private / loopback / link-local networks to avoid SSRF.";

TEST(AddressPolicy, SpecialPurposeBlocksAndEmbeddedIpv4) {
    struct Case {
        const char* address;
        bool is_public;
    };
    // Besides the plain ranges, the IPv6 forms that carry an IPv4 address are expected to follow
    // that address's verdict. The mapped forms of the loopback and public addresses show this.
    const Case cases[] = {
        {"93.184.216.34", true},   {"8.8.8.8", true},           {"2606:4700::1111", true},
        {"127.0.0.1", false},      {"10.0.0.5", false},         {"172.31.255.255", false},
        {"192.168.1.1", false},    {"100.64.0.1", false},       {"169.254.169.254", false},
        {"0.0.0.0", false},        {"224.0.0.1", false},        {"255.255.255.255", false},
        {"198.18.0.1", false},     {"192.0.2.1", false},        {"::", false},
        {"::1", false},            {"fe80::1", false},          {"fc00::1", false},
        {"ff02::1", false},        {"2001:db8::1", false},      {"2001:0:4136:e378::1", false},  // Teredo
        {"::ffff:127.0.0.1", false}, {"::ffff:93.184.216.34", true}, {"::127.0.0.1", false},
        {"64:ff9b::a9fe:a9fe", false}, {"64:ff9b::5db8:d822", true}, {"2002:7f00:1::", false},
        {"2002:5db8:d822::1", true},  {"64:ff9b:1::1", false},   {"4000::1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_public_address(asio::ip::make_address(c.address)), c.is_public) << c.address;
}

// Host text is parsed as an address the way the resolver would read it: a bare integer, a short
// dotted hex form, brackets and a zone suffix all yield addresses. A real name yields nothing.
TEST(AddressPolicy, LiteralFormsAreReadAsTheResolverReadsThem) {
    struct Case {
        const char* host;
        const char* address;  // nullptr: a name
    };
    const Case cases[] = {{"2130706433", "127.0.0.1"}, {"0x7f.1", "127.0.0.1"}, {"0", "0.0.0.0"},
                          {"[::1]", "::1"},           {"fe80::1%eth0", "fe80::1"}, {"example.com", nullptr}};
    for (const Case& c : cases) {
        auto literal = literal_address(c.host);
        if (!c.address)
            EXPECT_FALSE(literal) << c.host;
        else
            EXPECT_EQ(literal.value_or(asio::ip::address()).to_string(), c.address) << c.host;
    }
}

TEST(UrlFetchGates, RefusedHostsAreNeverContacted) {
    Rig rig;
    // One private address among the answers is enough to refuse mixed.example. nowhere.example has
    // no scripted answer, so its lookup throws, and it gets the same "not a public address"
    // message.
    rig.resolver.answer("mixed.example", {PUBLIC_B, "10.1.2.3"});
    const std::string port = std::to_string(rig.target.port());
    struct Case {
        std::string url;
        std::string message_start;
    };
    // For the literal forms only the "Host '" start is fixed here, because the host text quoted
    // may be written differently. The NOT_PUBLIC suffix is checked separately below.
    const std::vector<Case> cases = {
        {"file:///etc/passwd", "Only http/https URLs are allowed; got scheme='file'"},
        {"gopher://site.example/", "Only http/https URLs are allowed; got scheme='gopher'"},
        {"   ", "Empty URL"},
        {"http://localhost:" + port + "/page.html", "Host 'localhost'" + NOT_PUBLIC},
        {"http://[::1]:" + port + "/", "Host '"},
        {"http://[::ffff:127.0.0.1]:" + port + "/", "Host '"},
        {"http://2130706433:" + port + "/", "Host '"},
        {"http://0x7f.1:" + port + "/", "Host '"},
        {"http://0:" + port + "/", "Host '"},
        {"http://10.0.0.5/", "Host '10.0.0.5'" + NOT_PUBLIC},
        {"http://100.64.0.1/", "Host '100.64.0.1'" + NOT_PUBLIC},
        {"http://169.254.169.254/latest/meta-data/", "Host '169.254.169.254'" + NOT_PUBLIC},
        {"http://[64:ff9b::a9fe:a9fe]/", "Host '"},
        {"http://[2002:7f00:1::]/", "Host '"},
        {"http://mixed.example/", "Host 'mixed.example'" + NOT_PUBLIC},
        {"http://nowhere.example/", "Host 'nowhere.example'" + NOT_PUBLIC},
    };
    for (const Case& c : cases) {
        const std::string message = rig.error(c.url);
        EXPECT_TRUE(starts_with(message, c.message_start)) << c.url << ": " << message;
        if (starts_with(c.message_start, "Host '")) EXPECT_NE(message.find(NOT_PUBLIC), std::string::npos) << message;
    }
    // No request reached the target and the dialer saw no connection at all, so every refusal
    // happens before dialing.
    EXPECT_EQ(rig.target.request_count(), 0u);
    EXPECT_TRUE(rig.dialer.routed().empty());
    EXPECT_TRUE(rig.dialer.refused().empty());
}

TEST(UrlFetchGates, RedirectsAreCheckedHopByHop) {
    Rig rig;
    rig.resolver.answer("internal.example", {"10.0.0.7"});
    const std::string port = std::to_string(rig.target.port());
    auto& server = rig.target.server();
    // Three first hops from a public page: to a loopback literal, to a file URL, and to a name
    // whose only address is private.
    server.script("GET", "/to-loopback", fakes::FakeReply::redirect(302, "http://127.0.0.1:" + port + "/page.html"));
    server.script("GET", "/to-file", fakes::FakeReply::redirect(301, "file:///etc/passwd"));
    server.script("GET", "/to-internal", fakes::FakeReply::redirect(307, "http://internal.example:" + port + "/"));
    struct Case {
        std::string path;
        std::string message;
        std::size_t requests;  // reaching the target
    };
    const std::vector<Case> cases = {
        {"/to-loopback", "Redirect terminated at a non-public host '127.0.0.1' — refusing to read.", 1},
        {"/to-internal", "Redirect terminated at a non-public host 'internal.example' — refusing to read.", 1},
        {"/to-file", "Only http/https URLs are allowed; got scheme='file'", 1},
        {"/hop/6", "URL exceeded redirect limit (5): '" + rig.site("/hop/6") + "'", 6},
    };
    // Each case counts only its own requests, measured from the total after the previous case.
    std::size_t before = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(rig.error(rig.site(c.path)), c.message) << c.path;
        EXPECT_EQ(rig.target.request_count() - before, c.requests) << c.path;
        before = rig.target.request_count();
    }
    // The private hops were stopped before dialing, so nothing was refused at connect time either.
    EXPECT_TRUE(rig.dialer.refused().empty());
    // Five redirects are still followed.
    const FetchResult five = rig.fetch(rig.site("/hop/5"));
    EXPECT_EQ(five.text, "arrived");
    EXPECT_EQ(five.final_url, rig.site("/hop/0"));
}

TEST(UrlFetchGates, ConnectsOnlyToTheAddressCheckedWhenTheNameRebinds) {
    Rig rig;
    // Three queued answers are used one per lookup: public, public, then loopback. The last one
    // repeats for any later lookup.
    rig.resolver.answer("rebind.example", {PUBLIC_A});
    rig.resolver.answer("rebind.example", {PUBLIC_A});
    rig.resolver.answer("rebind.example", {"127.0.0.1"});
    const std::string base = "http://rebind.example:" + std::to_string(rig.target.port());
    // One hop: one lookup, and the connection goes to the address that was checked.
    EXPECT_EQ(rig.fetch(base + "/notes.csv").text, "a,b\n1,2\n");
    // Each hop looks the name up once; the second hop of this fetch finds loopback.
    EXPECT_EQ(rig.error(base + "/hop/1"), "Redirect terminated at a non-public host 'rebind.example' — refusing to read.");
    const auto lookups = rig.resolver.lookups();
    EXPECT_EQ(lookups, (std::vector<std::string>{"rebind.example", "rebind.example", "rebind.example"}));
    // Only two connections were made, both to the checked public address, so the loopback answer
    // was never dialed.
    for (const auto& endpoint : rig.dialer.routed()) EXPECT_EQ(endpoint.address.to_string(), PUBLIC_A);
    EXPECT_EQ(rig.dialer.routed().size(), 2u);
    EXPECT_TRUE(rig.dialer.refused().empty());
}

TEST(UrlFetchGates, ProxyVariablesAreIgnored) {
    Rig rig;
    fakes::FakeServer proxy;
    // A prefix route on "/" with any method makes the proxy answer everything, so any proxied
    // request would show in its count.
    proxy.script("*", "/", fakes::FakeReply::text(200, "from the proxy"), fakes::PathMatch::prefix);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        qv::set_env(name, proxy.base_url());
    const FetchResult result = rig.fetch(rig.site("/notes.csv"));
    // Cleared right after the fetch so later tests do not run with the proxy variables set.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) qv::set_env(name, std::nullopt);
    EXPECT_EQ(result.text, "a,b\n1,2\n");
    EXPECT_EQ(proxy.request_count(), 0u);
    EXPECT_EQ(rig.target.request_count(), 1u);
}

TEST(UrlFetch, ReadsTextFormatsAndRefusesBinaryOnes) {
    Rig rig;
    struct Case {
        std::string path;
        std::string content_type;
        std::string text;
    };
    // HTML comes back as extracted text with the entity kept as written. The two plain-text pages
    // are expected to give the same text.
    const std::vector<Case> cases = {
        {"/page.html", "text/html", "T Hello, world &amp; more"},
        {"/notes.csv", "text/csv", "a,b\n1,2\n"},
        {"/latin1.txt", "text/plain", "caf\xC3\xA9"},
        {"/unknown.txt", "text/plain", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        const FetchResult r = rig.fetch(rig.site(c.path));
        EXPECT_EQ(r.content_type, c.content_type) << c.path;
        EXPECT_EQ(r.text, c.text) << c.path;
        EXPECT_EQ(r.status_code, 200);
        EXPECT_FALSE(r.truncated) << c.path;
    }
    // Non-text types are refused by Content-Type; a JSON-LD page is refused too. An error status
    // becomes an error naming the status and the URL.
    EXPECT_EQ(rig.error(rig.site("/report.pdf")),
              "Content-Type 'application/pdf' is not a text format. For PDFs / images, upload them via the Documents "
              "panel instead — they go through the fact-digest pipeline and Voyage embeddings.");
    EXPECT_TRUE(starts_with(rig.error(rig.site("/data.jsonld")), "Content-Type 'application/ld+json' is not"));
    EXPECT_EQ(rig.error(rig.site("/missing")), "URL returned HTTP 404: '" + rig.site("/missing") + "'");
}

TEST(UrlFetch, ALargeBodyStopsAtTheCap) {
    Rig rig;
    const FetchResult r = rig.fetch(rig.site("/big.txt"));
    EXPECT_TRUE(r.truncated);
    // byte_size passes MAX_FETCH_BYTES but stays under 5 MiB, so reading stops soon after the cap
    // instead of taking the whole body. The text is cut to exactly MAX_FETCH_TEXT_CHARS.
    EXPECT_GT(r.byte_size, MAX_FETCH_BYTES);
    EXPECT_LT(r.byte_size, 5u * 1024u * 1024u);
    EXPECT_EQ(r.text.size(), MAX_FETCH_TEXT_CHARS);
    const json j = r.to_json();
    std::vector<std::string> keys;
    // Pins the key order that to_json produces, not only the set of keys.
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "final_url", "status_code", "content_type", "text", "truncated",
                                              "byte_size"}));
}

TEST(UrlFetch, GithubPagesBecomeRawContent) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A blob link to a file becomes a raw content URL: www is accepted, http becomes https, and
    // the query and fragment are dropped. Tree links, blob links without a file path and other
    // hosts stay unchanged.
    const Case cases[] = {
        {"https://github.com/o/r/blob/main/README.md", "https://raw.githubusercontent.com/o/r/main/README.md"},
        {"http://www.github.com/o/r/blob/dev/docs/a.md?plain=1#x", "https://raw.githubusercontent.com/o/r/dev/docs/a.md"},
        {"https://github.com/o/r/tree/main/docs", "https://github.com/o/r/tree/main/docs"},
        {"https://github.com/o/r/blob/main/", "https://github.com/o/r/blob/main/"},
        {"https://example.com/o/r/blob/main/x", "https://example.com/o/r/blob/main/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalise_url(c.in), c.out) << c.in;

    // The rewritten URL is gated and pinned like any other: the connection goes to the raw host's
    // checked address on the https port (the plain-HTTP fake then fails the handshake).
    Rig rig;
    // Both names are looked up, the page host and then the raw host, but only the raw host's
    // address is routed to the target.
    rig.resolver.answer("github.com", {PUBLIC_A});
    rig.resolver.answer("raw.githubusercontent.com", {PUBLIC_B});
    rig.dialer.route(asio::ip::make_address(PUBLIC_B), rig.target.port());
    // The TLS handshake against the plain-HTTP fake fails, so the fetch ends in "URL fetch failed
    // for". The single connection shows where it would have gone.
    EXPECT_TRUE(starts_with(rig.error("https://github.com/o/r/blob/main/README.md"), "URL fetch failed for"));
    ASSERT_EQ(rig.dialer.routed().size(), 1u);
    EXPECT_EQ(rig.dialer.routed()[0].address.to_string(), PUBLIC_B);
    EXPECT_EQ(rig.dialer.routed()[0].port, 443);
    EXPECT_EQ(rig.resolver.lookups(), (std::vector<std::string>{"github.com", "raw.githubusercontent.com"}));
}

}  // namespace
}  // namespace qv
