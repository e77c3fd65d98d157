// Tests of web search (backends and fallback), PubMed (the shared slot, the key, the XML reader) and
// arXiv against their loopback fakes.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "backend/settings/secret_store.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/tools/literature.hpp"
#include "backend/tools/web_search.hpp"
#include "tests/fakes/literature_fakes.hpp"
#include "tests/fakes/service_fakes.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/tools/support.hpp"

namespace qv {
namespace {

using fakes::FakeReply;
using namespace std::chrono_literals;

// Gives the environment variable that overrides a service's endpoint URL. The rigs point it at a
// loopback fake, so no test reaches the real service.
std::string env_of(Service s) { return std::string(service_endpoint(s).env_var); }

// Members are built in declaration order. Both fakes exist before the EnvScopes read their
// base_url(), and the scopes are destroyed first, which restores the variables while the fakes
// still run.
struct SearchRig {
    fakes::TavilyFake tavily;
    fakes::BraveFake brave;
    test::EnvScope tavily_url{env_of(Service::tavily), tavily.base_url()};
    test::EnvScope brave_url{env_of(Service::brave), brave.base_url()};

    // Stores a key for each backend in the secret store. Each fake is told which key to expect, so
    // the tests that check headers and requests can look for it.
    SearchRig() {
        set_key("tavily", "tv-key");
        set_key("brave", "br-key");
        tavily.expect_key("tv-key");
        brave.expect_key("br-key");
    }
    // Removes both keys so later tests in the same process start with no keys stored.
    ~SearchRig() {
        delete_key("tavily");
        delete_key("brave");
    }
    // Runs one search to completion on its own loop; max_results defaults to 5.
    std::vector<SearchHit> search(WebSearchConfig config, const std::string& query, int max_results = 5) {
        return test::run(WebSearch(config).search(query, max_results));
    }
    // Returns the WebSearchError message; any other exception type escapes to the test. On success
    // it records a failure and returns an empty string, so the caller's comparison fails as well.
    std::string error(WebSearchConfig config) {
        try {
            search(config, "q");
        } catch (const WebSearchError& e) {
            return e.what();
        }
        ADD_FAILURE() << "the search succeeded";
        return {};
    }
};

// A whitespace-only query comes back empty with no request to either fake. With the default config
// Tavily answers, and an ask for 50 results is sent as max_results 10.
TEST(WebSearch, TavilyAnswersAndBlankQueriesAskNobody) {
    SearchRig rig;
    EXPECT_TRUE(rig.search({}, "   ").empty());
    EXPECT_EQ(rig.tavily.request_count() + rig.brave.request_count(), 0u);

    const auto hits = rig.search({}, "graphene", 50);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].to_json().dump(),
              R"({"title":"Result for graphene","url":"https://example.org/8","snippet":"A passage about graphene.","score":0.9})");
    const json body = json::parse(rig.tavily.requests().at(0).body);
    EXPECT_EQ(body["max_results"], 10);  // clamped
    EXPECT_EQ(body["search_depth"], "advanced");
    EXPECT_EQ(rig.brave.request_count(), 0u);
}

// The default config (backend Tavily, fallback Brave, as the test shows) tries the fallback only
// when the backend fails.
TEST(WebSearch, FallbackRules) {
    SearchRig rig;
    // Tavily failing falls back to Brave, whose 20 hits are cut to the five asked for.
    rig.tavily.push(FakeReply::json(500, R"({"detail":"boom"})"));
    // Twenty Brave results make the cut to the five asked for visible. Brave is also sent count=5,
    // so the limit applies both in the request and on the reply.
    json many = json::array();
    for (int i = 0; i < 20; ++i) many.push_back({{"title", "t" + std::to_string(i)}, {"url", "u"}, {"description", "d"}});
    rig.brave.push(FakeReply::json(200, json{{"web", {{"results", many}}}}.dump()));
    const auto hits = rig.search({}, "cats");
    EXPECT_EQ(hits.size(), 5u);
    // Brave results carry no score, so the hit's score serialises as null.
    EXPECT_EQ(hits[0].to_json()["score"], nullptr);
    EXPECT_EQ(test::query_param(rig.brave.requests().at(0).query, "count"), "5");
    EXPECT_EQ(rig.brave.requests().at(0).headers.get("X-Subscription-Token"), "br-key");

    // Both failing: one error naming both.
    rig.tavily.push(FakeReply::json(503, "down"));
    rig.brave.push(FakeReply::json(429, "slow down"));
    // The combined error names both backends, then each backend's own message, in
    // backend-then-fallback order, joined by "; ".
    EXPECT_EQ(rig.error({}), "Both tavily and brave search backends failed: Tavily 503: down; Brave 429: slow down");

    // A fallback equal to the backend, or none, makes one request.
    const std::size_t before = rig.tavily.request_count() + rig.brave.request_count();
    rig.tavily.push(FakeReply::json(500, "x"));
    // A fallback equal to the backend, or none, gives just that backend's message, not the
    // combined "Both ... failed" text.
    EXPECT_EQ(rig.error({.backend = WebSearchProvider::tavily, .fallback = WebSearchProvider::tavily}), "Tavily 500: x");
    rig.brave.push(FakeReply::json(500, "y"));
    EXPECT_EQ(rig.error({.backend = WebSearchProvider::brave, .fallback = WebSearchProvider::none}), "Brave 500: y");
    EXPECT_EQ(rig.tavily.request_count() + rig.brave.request_count(), before + 2);

    // A backend of none goes straight to the fallback.
    EXPECT_EQ(rig.search({.backend = WebSearchProvider::none, .fallback = WebSearchProvider::brave}, "x").size(), 1u);
}

// The keys are deleted after the rig stored them. Both backends then fail before sending anything,
// so each message says the key is missing and the fakes see no request.
TEST(WebSearch, MissingKeysAreSearchErrors) {
    SearchRig rig;
    delete_key("tavily");
    delete_key("brave");
    EXPECT_EQ(rig.error({}), "Both tavily and brave search backends failed: No Tavily API key set; No Brave API key set");
    EXPECT_EQ(rig.tavily.request_count() + rig.brave.request_count(), 0u);
}

// The throttle is held by shared_ptr so several PubMedSearch objects can use the same slot. The
// error test builds two searches over one throttle.
struct PubMedRig {
    fakes::NcbiFake ncbi;
    test::EnvScope url{env_of(Service::ncbi_eutils), ncbi.base_url()};
    std::shared_ptr<PubMedThrottle> throttle = std::make_shared<PubMedThrottle>();
};

// One search is an ESearch for IDs followed by an EFetch for the articles. The API key is sent on
// both.
TEST(PubMed, ReadsArticlesWithAllTheirTextAndLeavesEntitiesUnexpanded) {
    PubMedRig rig;
    const auto hits = test::run(PubMedSearch(rig.throttle, std::string("ncbi-secret")).search("e coli", 99));
    ASSERT_EQ(hits.size(), 2u);
    const json first = hits[0].to_json();
    EXPECT_EQ(first.dump(),
              json({{"pmid", "11111111"},
                    {"title", "Effects of Escherichia coli on CO2 levels"},
                    {"authors", {"Smith J", "Doe AB"}},
                    {"journal", "Journal of Tests"},
                    {"year", "2021"},
                    {"abstract", "BACKGROUND: Bacteria matter. RESULTS: Levels rose by 103."},
                    {"doi", "10.1000/test.1"},
                    {"url", "https://pubmed.ncbi.nlm.nih.gov/11111111/"},
                    {"citation", "Smith J et al.. Effects of Escherichia coli on CO2 levels Journal of Tests (2021). "
                                 "PMID: 11111111"}})
                  .dump());
    // The second fixture article keeps its year text as written. With no authors its citation
    // starts "Anon.", it has no DOI, and the entity reference stays literal text rather than being
    // expanded.
    EXPECT_EQ(hits[1].year, "1998 Jan-Feb");
    EXPECT_TRUE(hits[1].authors.empty());
    EXPECT_EQ(hits[1].doi, std::nullopt);
    EXPECT_EQ(hits[1].abstract, "Host: &xxe;");
    EXPECT_EQ(hits[1].format_citation(), "Anon. A collective study Annals of Fixtures (1998 Jan-Feb). PMID: 22222222");

    const auto requests = rig.ncbi.requests();
    ASSERT_EQ(requests.size(), 2u);
    // 99 results were asked for, but ESearch is sent retmax 20.
    EXPECT_EQ(test::query_param(requests[0].query, "retmax"), "20");
    EXPECT_EQ(test::query_param(requests[0].query, "term"), "e coli");
    // EFetch asks for every ID from ESearch, comma-joined in the order ESearch gave them.
    EXPECT_EQ(test::query_param(requests[1].query, "id"), "11111111,22222222");
    for (const auto& r : requests) EXPECT_EQ(test::query_param(r.query, "api_key"), "ncbi-secret");
}

TEST(PubMed, ConcurrentSearchesShareOneSlotAndKeepTheirDistance) {
    PubMedRig rig;
    PubMedSearch search(rig.throttle, std::string("k"));
    using namespace asio::experimental::awaitable_operators;
    test::run([&]() -> awaitable<void> {
        // The && operator runs the three searches at once and completes only when all three have,
        // so they all compete for the throttle's single slot.
        co_await (search.search("a") && search.search("b") && search.search("c"));
    }());
    // The fake notes an exchange once its answer is written, which may be after the client has it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rig.ncbi.exchanges().size() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const auto exchanges = rig.ncbi.exchanges();
    const auto requests = rig.ncbi.requests();
    ASSERT_EQ(exchanges.size(), 6u);
    // Each search's two requests come together: ESearch, EFetch, ESearch, EFetch...
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].path, i % 2 ? "/entrez/eutils/efetch.fcgi" : "/entrez/eutils/esearch.fcgi") << i;
    // Every pair of consecutive requests, including those of different searches, is at least 400ms
    // apart as received by the fake.
    for (std::size_t i = 1; i < exchanges.size(); ++i)
        EXPECT_GE(exchanges[i].received - exchanges[i - 1].received, 400ms) << i;
}

TEST(PubMed, ACancelledSearchGivesTheSlotBack) {
    PubMedRig rig;
    // Scripted replies for one route are used in order: the first ESearch is held open and never
    // answered, and the next gets a one-ID list.
    rig.ncbi.server().script("GET", "/entrez/eutils/esearch.fcgi", FakeReply::hang());
    rig.ncbi.server().script("GET", "/entrez/eutils/esearch.fcgi",
                             FakeReply::json(200, R"({"esearchresult": {"idlist": ["11111111"]}})"));
    PubMedSearch search(rig.throttle);
    // One io_context runs the hung search, the waiting second search and the watcher, so ioc.run()
    // can only return once the cancelled search has released the slot and the second has finished.
    asio::io_context ioc{1};
    asio::cancellation_signal stop;
    std::exception_ptr stopped;
    // Only the first search is bound to the cancellation signal. Its completion handler keeps the
    // exception, so the test can check it ended with one.
    asio::co_spawn(ioc, search.search("hangs"),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, auto) { stopped = e; }));
    auto second = asio::co_spawn(ioc, search.search("next"), asio::use_future);
    // Stop the first search once its request is being held, then let the loop run on.
    auto watcher = [&]() -> awaitable<void> {
        asio::steady_timer tick(ioc);
        while (rig.ncbi.requests().empty()) {
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        stop.emit(asio::cancellation_type::terminal);
    };
    asio::co_spawn(ioc, watcher(), asio::detached);
    ioc.run();
    EXPECT_TRUE(stopped);
    // The second search gets its two articles from the fake's EFetch reply.
    EXPECT_EQ(second.get().size(), 2u);
    // Three requests in all: the hung ESearch, then the second search's ESearch and EFetch.
    EXPECT_EQ(rig.ncbi.requests().size(), 3u);
}

// The fake echoes the key back in its error body, so any message built from that body would
// include it.
TEST(PubMed, ErrorsNeverCarryTheKey) {
    PubMedRig rig;
    rig.ncbi.server().script("GET", "/entrez/eutils/esearch.fcgi",
                             FakeReply::text(400, "bad request: api_key=ncbi-secret is not valid"));
    try {
        test::run(PubMedSearch(rig.throttle, std::string("ncbi-secret")).search("x"));
        FAIL() << "the search succeeded";
    } catch (const PubMedError& e) {
        // The echoed key text is replaced with <redacted> in the exception message.
        EXPECT_EQ(std::string(e.what()), "PubMed ESearch returned 400: bad request: api_key=<redacted> is not valid");
    }
    // The slot was given back: the next search runs.
    rig.ncbi.server().clear_routes();
    EXPECT_THROW(test::run(PubMedSearch(rig.throttle).search("x")), PubMedError);
}

TEST(Arxiv, ReadsTheAtomFeed) {
    fakes::ArxivFake arxiv;
    test::EnvScope url(env_of(Service::arxiv), arxiv.base_url());
    // max_results 0 is sent as max_results=1 (checked below).
    const auto hits = test::run(ArxivSearch().search("attention", 0));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].to_json().dump(),
              json({{"arxiv_id", "2401.00001v2"},
                    {"title", "Attention Is   Still All You Need"},
                    {"authors", {"Ada Lovelace", "Alan Turing"}},
                    {"summary", "We revisit attention."},
                    {"published", "2024-01-02"},
                    {"primary_category", "cs.LG"},
                    {"pdf_url", "http://arxiv.org/pdf/2401.00001v2"},
                    {"abs_url", "http://arxiv.org/abs/2401.00001v2"},
                    {"citation", "Ada Lovelace et al.. Attention Is   Still All You Need arXiv:2401.00001v2 (2024)"}})
                  .dump());
    EXPECT_EQ(hits[1].pdf_url, "http://arxiv.org/pdf/2402.00002v1");
    // An entry without a primary category gives an empty string, not a missing field.
    EXPECT_EQ(hits[1].primary_category, "");
    const auto r = arxiv.requests().at(0);
    EXPECT_EQ(test::query_param(r.query, "search_query"), "all:attention");
    EXPECT_EQ(test::query_param(r.query, "max_results"), "1");
    // A blank query returns no hits without a request; the count stays at one.
    EXPECT_TRUE(test::run(ArxivSearch().search(" ")).empty());
    EXPECT_EQ(arxiv.requests().size(), 1u);

    // A feed cut off mid-element is an ArxivError, not an empty result.
    arxiv.server().script("GET", "/api/query", FakeReply::text(200, "<feed><entry>", "application/atom+xml"));
    EXPECT_THROW(test::run(ArxivSearch().search("x")), ArxivError);
}

TEST(Literature, DefaultEndpointsUseHttps) {
    for (Service s : {Service::ncbi_eutils, Service::arxiv, Service::tavily, Service::brave})
        EXPECT_EQ(std::string(service_endpoint(s).default_url).rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace qv
