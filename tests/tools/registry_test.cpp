// Tests of the tool registry (definitions, dispatch, errors as answers, empty-result streaks, live
// activity events per session) and of document retrieval over stored chunk files.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <fstream>

#include "backend/settings/secret_store.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/tools/tool_registry.hpp"
#include "tests/fakes/literature_fakes.hpp"
#include "tests/fakes/service_fakes.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/tools/support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using fakes::FakeReply;

std::string env_of(Service s) { return std::string(service_endpoint(s).env_var); }

// A registry over fakes on one loop, with the events of every session's phase channel at hand.
struct RegistryRig {
    asio::io_context ioc{1};
    WebSocketBroker broker{ioc.get_executor()};
    fakes::TavilyFake tavily;
    fakes::NcbiFake ncbi;
    fakes::ArxivFake arxiv;
    test::EnvScope tavily_url{env_of(Service::tavily), tavily.base_url()};
    test::EnvScope ncbi_url{env_of(Service::ncbi_eutils), ncbi.base_url()};
    test::EnvScope arxiv_url{env_of(Service::arxiv), arxiv.base_url()};
    std::shared_ptr<PubMedThrottle> throttle = std::make_shared<PubMedThrottle>(std::chrono::milliseconds(0));

    RegistryRig() { set_key("tavily", "tv"); }
    ~RegistryRig() { delete_key("tavily"); }

    std::shared_ptr<ToolRegistry> registry(const std::string& session_id) {
        return std::make_shared<ToolRegistry>(ToolRegistryParts{.web = std::make_shared<const WebSearch>(
                                                                    WebSearchConfig{.fallback = WebSearchProvider::none}),
                                                                .session_id = session_id,
                                                                .pubmed_throttle = throttle,
                                                                .broker = &broker});
    }
    template <typename T>
    T run(awaitable<T> task) {
        auto future = asio::co_spawn(ioc, std::move(task), asio::use_future);
        ioc.restart();
        ioc.run();
        return future.get();
    }
    json call(ToolRegistry& r, const std::string& name, json arguments, const std::string& seat = "Seat A") {
        return json::parse(run(r.execute(name, std::move(arguments), seat)));
    }
};

std::vector<json> drain(const std::shared_ptr<Subscription>& sub, RegistryRig& rig) {
    std::vector<json> out;
    while (sub->pending() > 0) out.push_back(*rig.run(sub->receive()));
    return out;
}

TEST(ToolRegistry, DefinitionsInEachVendorShape) {
    RegistryRig rig;
    auto r = rig.registry("s1");
    const std::vector<std::string> order = {"web_search", "doc_retrieval", "pubmed_search", "arxiv_search", "url_fetch"};
    const json anthropic = r->anthropic_tools(), openai = r->openai_tools(), google = r->google_function_declarations();
    ASSERT_EQ(anthropic.size(), 5u);
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(anthropic[i]["name"], order[i]);
        EXPECT_EQ(openai[i]["type"], "function");
        EXPECT_EQ(openai[i]["function"]["name"], order[i]);
        EXPECT_EQ(google[i]["name"], order[i]);
        EXPECT_EQ(anthropic[i]["input_schema"], openai[i]["function"]["parameters"]);
        EXPECT_EQ(anthropic[i]["input_schema"], google[i]["parameters"]);
        EXPECT_EQ(anthropic[i]["input_schema"]["type"], "object");
    }
    EXPECT_EQ(anthropic[0]["input_schema"]["required"], json::array({"query"}));
    EXPECT_EQ(anthropic[0]["input_schema"]["properties"]["max_results"]["default"], 5);
    EXPECT_EQ(anthropic[4]["input_schema"]["required"], json::array({"url"}));
    EXPECT_FALSE(anthropic[4]["input_schema"]["properties"].contains("max_results"));
}

TEST(ToolRegistry, BadCallsComeBackAsErrorObjects) {
    RegistryRig rig;
    auto r = rig.registry("s1");
    auto events = rig.broker.subscribe("s1", "phase");
    struct Case {
        std::string name;
        json arguments;
        json expected;
        std::vector<std::string> statuses;
    };
    const std::vector<Case> cases = {
        {"web_search", "{not json", {{"error", "Tool arguments were not valid JSON"}}, {}},
        {"shell", json::object(), {{"error", "Unknown tool 'shell'"}}, {}},
        {"url_fetch", {{"url", 42}}, {{"error", "url is required and must be a non-empty string"}}, {"searching", "done"}},
        {"url_fetch", R"({"url": "file:///etc/passwd"})",
         {{"error", "Only http/https URLs are allowed; got scheme='file'"}, {"url", "file:///etc/passwd"}},
         {"searching", "done"}},
        {"web_search", {{"query", "x"}, {"max_results", "many"}},
         {{"error", "invalid literal for int() with base 10: 'many'"}}, {"searching", "failed"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rig.call(*r, c.name, c.arguments), c.expected) << c.name;
        std::vector<std::string> statuses;
        for (const auto& e : drain(events, rig)) statuses.push_back(e["status"]);
        EXPECT_EQ(statuses, c.statuses) << c.name;
    }
    EXPECT_EQ(rig.tavily.request_count(), 0u);
}

TEST(ToolRegistry, EmptySearchesShortCircuitUntilReset) {
    RegistryRig rig;
    auto r = rig.registry("s1");
    rig.ncbi.set_ids({});
    auto pubmed = [&] { return rig.call(*r, "pubmed_search", {{"query", "nothing"}}); };
    EXPECT_EQ(pubmed()["count"], 0);
    EXPECT_EQ(pubmed()["count"], 0);
    const json third = pubmed();
    EXPECT_EQ(third["short_circuited"], true);
    EXPECT_EQ(third["note"], PUBMED_STREAK_NOTE);
    EXPECT_EQ(rig.ncbi.requests().size(), 2u);  // ESearch only, twice; nothing for the third

    r->prepare("Seat B");
    EXPECT_FALSE(pubmed().contains("short_circuited"));
    EXPECT_EQ(rig.ncbi.requests().size(), 3u);
    // A search with hits between empty ones starts the count again.
    rig.ncbi.set_ids({"11111111"});
    EXPECT_EQ(pubmed()["count"], 2);  // the fixture's records, whatever ids were asked
    rig.ncbi.set_ids({});
    EXPECT_EQ(pubmed()["count"], 0);
    EXPECT_FALSE(pubmed().contains("short_circuited"));
    EXPECT_TRUE(pubmed().contains("short_circuited"));

    // arXiv keeps its own streak.
    rig.arxiv.set_feed(R"(<feed xmlns="http://www.w3.org/2005/Atom"></feed>)");
    rig.call(*r, "arxiv_search", {{"query", "a"}});
    rig.call(*r, "arxiv_search", {{"query", "a"}});
    EXPECT_EQ(rig.call(*r, "arxiv_search", {{"query", "a"}})["note"], ARXIV_STREAK_NOTE);
    EXPECT_EQ(rig.arxiv.requests().size(), 2u);
}

TEST(ToolRegistry, TwoSessionsEachSeeOnlyTheirOwnActivity) {
    RegistryRig rig;
    rig.tavily.push(FakeReply::json(200, R"({"results": []})"));
    auto one = rig.registry("session-one");
    auto two = rig.registry("session-two");
    auto events_one = rig.broker.subscribe("session-one", "phase");
    auto events_two = rig.broker.subscribe("session-two", "phase");
    using namespace asio::experimental::awaitable_operators;
    const json web_args = {{"query", std::string(100, 'q')}};
    const json pubmed_args = R"({"query": "cells", "max_results": 3})";
    auto both = [&]() -> awaitable<std::tuple<std::string, std::string>> {
        co_return co_await (one->execute("web_search", web_args, "Alpha") &&
                            two->execute("pubmed_search", pubmed_args, "Beta"));
    };
    const auto [a, b] = rig.run(both());
    EXPECT_EQ(json::parse(a)["count"], 0);
    EXPECT_EQ(json::parse(b)["count"], 2);
    const auto first = drain(events_one, rig), second = drain(events_two, rig);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0], json({{"kind", "tool_activity"},
                              {"model_name", "Alpha"},
                              {"tool_name", "web_search"},
                              {"query", std::string(80, 'q')},
                              {"status", "searching"}}));
    EXPECT_EQ(first[1]["status"], "done");
    for (const auto& e : second) {
        EXPECT_EQ(e["model_name"], "Beta");
        EXPECT_EQ(e["tool_name"], "pubmed_search");
    }
}

// ---- document retrieval ----------------------------------------------------------------------------

struct DocsRig {
    fs::path dir = fs::temp_directory_path() / ("qv-docs-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    Persistence store{dir};
    std::shared_ptr<ChunkVectorCache> cache = std::make_shared<ChunkVectorCache>();
    Embedding query_vector{1.0, 0.0};
    int embed_calls = 0;

    ~DocsRig() { fs::remove_all(dir); }

    void write(const std::string& session, const std::string& doc_id, const std::vector<Embedding>& vectors) {
        json chunks = json::array();
        for (std::size_t i = 0; i < vectors.size(); ++i)
            chunks.push_back({{"index", i}, {"text", doc_id + "#" + std::to_string(i)}, {"start_char", 0},
                              {"end_char", 1}, {"vector", vectors[i]}});
        const fs::path folder = store.documents_dir(session);
        fs::create_directories(folder);
        std::ofstream(folder / (doc_id + ".chunks.json"))
            << json{{"doc_id", doc_id}, {"name", doc_id + ".txt"}, {"mime", "text/plain"}, {"char_count", 10},
                    {"chunks", chunks}}
                   .dump();
    }
    DocRetrieval retrieval() {
        return DocRetrieval(store, [this](std::vector<std::string>) -> awaitable<std::vector<Embedding>> {
            ++embed_calls;
            co_return std::vector<Embedding>{query_vector};
        }, cache);
    }
    std::vector<RetrievedSnippet> search(const std::string& session, const std::string& query, int max = 5) {
        return test::run(retrieval().search(session, query, max));
    }
};

TEST(DocRetrieval, RanksByCosineKeepingUploadOrderOnTies) {
    DocsRig rig;
    rig.write("s", "01B", {{1.0, 0.0}, {0.0, 1.0}});
    rig.write("s", "01A", {{0.6, 0.8}, {2.0, 0.0}, {0.0, 0.0}});
    const auto hits = rig.search("s", "what", 4);
    std::vector<std::string> texts;
    for (const auto& h : hits) texts.push_back(h.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"01A#1", "01B#0", "01A#0", "01A#2"}));
    EXPECT_NEAR(hits[0].similarity, 1.0, 1e-6);
    EXPECT_NEAR(hits[2].similarity, 0.6, 1e-6);
    EXPECT_EQ(hits[3].to_json()["similarity"], 0.0);
}

TEST(DocRetrieval, NothingToFind) {
    DocsRig rig;
    EXPECT_TRUE(rig.search("empty", "what").empty());
    EXPECT_TRUE(rig.search("s", "   ").empty());
    EXPECT_EQ(rig.embed_calls, 0);
    // Vectors of another embedder (other length) never match.
    rig.write("s", "01A", {Embedding(2048, 0.5)});
    rig.query_vector = Embedding(1024, 0.5);
    const auto hits = rig.search("s", "what");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].similarity, 0.0);
}

TEST(DocRetrieval, CachedVectorsFollowTheFile) {
    DocsRig rig;
    rig.write("s", "01A", {{1.0, 0.0}});
    EXPECT_EQ(rig.search("s", "q").at(0).text, "01A#0");
    EXPECT_EQ(rig.cache->size(), 1u);
    // Same size, later time: read again.
    rig.write("s", "01A", {{0.0, 1.0}});
    fs::last_write_time(rig.store.documents_dir("s") / "01A.chunks.json",
                        fs::file_time_type::clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(rig.search("s", "q").at(0).similarity, 0.0);
}

}  // namespace
}  // namespace qv
