// The two search backends and the fallback between them. Keys are read per call, so a key saved in
// the settings applies to the next search.
#include "backend/tools/web_search.hpp"

#include <boost/url/url.hpp>

#include <algorithm>

#include "backend/net/http_client.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

const LogChannel& log() {
    static const LogChannel channel("tools");
    return channel;
}

constexpr std::size_t MAX_SEARCH_ANSWER_BYTES = 4u * 1024u * 1024u;
constexpr auto SEARCH_TIMEOUT = std::chrono::seconds(15);

std::string body_start(const std::string& body) { return std::string(text::utf8_prefix(body, 200)); }

std::string string_field(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json parse_answer(const HttpReply& reply, std::string_view backend) {
    try {
        return parse_json(reply.body);
    } catch (const std::exception&) {
        throw ToolError(std::string(backend) + " answered with a body that is not JSON");
    }
}

HttpCall search_call(std::string url) {
    HttpCall call;
    call.url = std::move(url);
    call.connect_timeout = SEARCH_TIMEOUT;
    call.total_timeout = SEARCH_TIMEOUT;
    call.max_body_bytes = MAX_SEARCH_ANSWER_BYTES;
    return call;
}

awaitable<std::vector<SearchHit>> tavily(const std::string& query, int max_results) {
    const auto key = co_await get_key_async("tavily");
    if (!key || key->empty()) throw WebSearchError("No Tavily API key set");
    HttpCall call = search_call(service_base_url(Service::tavily) + "/search");
    call.method = "POST";
    call.headers = {{"Content-Type", "application/json"}};
    json body = {{"api_key", *key},         {"query", query},
                 {"max_results", max_results}, {"search_depth", "advanced"},
                 {"include_answer", false},  {"include_raw_content", false}};
    call.body = dump_compact(body);
    HttpReply reply;
    try {
        reply = co_await http_fetch(std::move(call));
    } catch (const HttpError& e) {
        throw WebSearchError(std::string("Tavily HTTP error: ") + e.what());
    }
    if (reply.status != 200)
        throw WebSearchError("Tavily " + std::to_string(reply.status) + ": " + body_start(reply.body));
    const json answer = parse_answer(reply, "Tavily");
    std::vector<SearchHit> hits;
    if (auto results = answer.find("results"); results != answer.end() && results->is_array()) {
        for (const auto& r : *results) {
            if (!r.is_object()) continue;
            SearchHit hit{string_field(r, "title"), string_field(r, "url"), string_field(r, "content"), std::nullopt};
            if (auto score = r.find("score"); score != r.end() && score->is_number()) hit.score = score->get<double>();
            hits.push_back(std::move(hit));
        }
    }
    co_return hits;
}

awaitable<std::vector<SearchHit>> brave(const std::string& query, int max_results) {
    const auto key = co_await get_key_async("brave");
    if (!key || key->empty()) throw WebSearchError("No Brave API key set");
    boost::urls::url url(service_base_url(Service::brave) + "/res/v1/web/search");
    url.params().append({"q", query});
    url.params().append({"count", std::to_string(max_results)});
    HttpCall call = search_call(std::string(url.buffer()));
    call.headers = {{"X-Subscription-Token", *key}, {"Accept", "application/json"}};
    HttpReply reply;
    try {
        reply = co_await http_fetch(std::move(call));
    } catch (const HttpError& e) {
        throw WebSearchError(std::string("Brave HTTP error: ") + e.what());
    }
    if (reply.status != 200)
        throw WebSearchError("Brave " + std::to_string(reply.status) + ": " + body_start(reply.body));
    const json answer = parse_answer(reply, "Brave");
    std::vector<SearchHit> hits;
    auto web = answer.find("web");
    if (web != answer.end() && web->is_object()) {
        if (auto results = web->find("results"); results != web->end() && results->is_array()) {
            for (const auto& r : *results) {
                if (static_cast<int>(hits.size()) >= max_results) break;
                if (!r.is_object()) continue;
                hits.push_back({string_field(r, "title"), string_field(r, "url"), string_field(r, "description"),
                                std::nullopt});
            }
        }
    }
    co_return hits;
}

awaitable<std::vector<SearchHit>> run_backend(WebSearchProvider backend, const std::string& query, int max_results) {
    switch (backend) {
        case WebSearchProvider::tavily: co_return co_await tavily(query, max_results);
        case WebSearchProvider::brave: co_return co_await brave(query, max_results);
        default: break;
    }
    throw WebSearchError("Unknown search backend: " + std::string(to_string(backend)));
}

}  // namespace

json SearchHit::to_json() const {
    json out = json::object();
    out["title"] = title;
    out["url"] = url;
    out["snippet"] = snippet;
    out["score"] = score ? json(*score) : json(nullptr);
    return out;
}

WebSearch::WebSearch(WebSearchConfig config) : config_(config) {}

awaitable<std::vector<SearchHit>> WebSearch::search(std::string query, int max_results) const {
    if (text::trim(query).empty()) co_return std::vector<SearchHit>{};
    max_results = std::clamp(max_results, 1, 10);
    std::string first_error;
    try {
        co_return co_await run_backend(config_.backend, query, max_results);
    } catch (const WebSearchError& e) {
        first_error = e.what();
    }
    const std::string primary(to_string(config_.backend));
    log().warning("{} search failed: {}", primary, first_error);
    if (config_.fallback == WebSearchProvider::none || config_.fallback == config_.backend)
        throw WebSearchError(first_error);
    try {
        co_return co_await run_backend(config_.fallback, query, max_results);
    } catch (const WebSearchError& e) {
        throw WebSearchError("Both " + primary + " and " + std::string(to_string(config_.fallback)) +
                             " search backends failed: " + first_error + "; " + e.what());
    }
}

}  // namespace qv
