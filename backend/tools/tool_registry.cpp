// The tool definitions, the dispatch of one call, its live activity events and its log lines.
#include "backend/tools/tool_registry.hpp"

#include <chrono>
#include <cmath>

#include "backend/net/cancellation.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

// A function-local static builds the "tools" log channel on first use and shares it with every
// function in this file.
const LogChannel& log() {
    static const LogChannel channel("tools");
    return channel;
}

// Builds a JSON Schema object with one required string parameter named `key`; the optional integer
// `max_results` (default 5) is added only when its description is given, so url_fetch, which
// passes nullopt, gets a schema holding `url` alone.
json schema(std::string_view key, std::string_view key_description, std::optional<std::string_view> max_description) {
    json properties = json::object();
    properties[std::string(key)] = {{"type", "string"}, {"description", key_description}};
    if (max_description)
        properties["max_results"] = {{"type", "integer"}, {"description", *max_description}, {"default", 5}};
    return {{"type", "object"}, {"properties", properties}, {"required", json::array({key})}};
}

// The vendor-neutral form: each of the three vendor lists below copies these three fields under
// its own keys.
json definition(std::string_view name, std::string_view description, json parameters) {
    return {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}};
}

// `max_results` as the executors read it: a number (whole part), or a text holding an integer; 5
// when absent. Anything else throws, and the model sees the message.
int max_results_of(const json& arguments) {
    // A null value counts as absent. Clamping to ±1000 before the narrowing cast keeps any int64
    // or double within int range; the narrower per-tool range is applied later. Examples: 3.7 → 3,
    // " 8 " → 8 after trimming, 1e12 → 1000, "eight" throws.
    auto it = arguments.find("max_results");
    if (it == arguments.end() || it->is_null()) return 5;
    if (it->is_number_integer()) return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), -1000, 1000));
    if (it->is_number_float()) return static_cast<int>(std::clamp(it->get<double>(), -1000.0, 1000.0));
    if (it->is_string()) {
        const std::string value = it->get<std::string>();
        if (auto n = text::parse_integer(text::trim(value))) return static_cast<int>(std::clamp<std::int64_t>(*n, -1000, 1000));
        // The message quotes the text exactly as it arrived, before trimming.
        throw ToolError("invalid literal for int() with base 10: '" + value + "'");
    }
    throw ToolError("max_results must be an integer");
}

// A missing or non-string `query` becomes the empty string; the PubMed and arXiv searches answer a
// blank query with no hits and no request.
std::string query_of(const json& arguments) {
    auto it = arguments.find("query");
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The size is read before `results` is moved into the object.
json results_object(json results) {
    const std::size_t count = results.size();
    return {{"results", std::move(results)}, {"count", count}};
}

}  // namespace

// Built once on first call and returned by reference; this order fixes the order of every vendor
// list and is the set of names execute accepts.
const json& tool_definitions() {
    static const json tools = json::array({
        definition("web_search",
                   "Search the web for current information about a topic. Returns up to max_results hits with title, "
                   "URL, and snippet. Use this for general research, current events, or claims that need a citable "
                   "source you cannot find in PubMed or arXiv.",
                   schema("query", "Search query — be specific and include key terms.",
                          "Number of results to return (1-10).")),
        definition("doc_retrieval",
                   "Search the documents the user uploaded for this session. Returns the most relevant chunks ranked "
                   "by semantic similarity. Use this when you want to ground a claim in the user's source material.",
                   schema("query", "Natural-language query to find relevant chunks.",
                          "Number of chunks to return (1-10).")),
        definition("pubmed_search",
                   "Search PubMed (NCBI) for peer-reviewed biomedical and life-sciences literature. Returns "
                   "structured metadata: PMID, title, authors, journal, year, abstract, DOI, and URL. PREFER THIS "
                   "over web_search for any medical, biological, pharmacological, or clinical claim that needs a "
                   "citable source. The returned PMIDs and citations can be used directly in your `evidence` fields "
                   "without modification.",
                   schema("query",
                          "PubMed search query. Use medical terminology, MeSH terms where possible, and consider "
                          "Boolean operators (AND, OR, NOT).",
                          "Number of results to return (1-20).")),
        definition("arxiv_search",
                   "Search arXiv for preprints in physics, mathematics, computer science, quantitative biology, and "
                   "statistics. Returns structured metadata: arXiv ID, title, authors, abstract, primary category, "
                   "and PDF URL. PREFER THIS over web_search for technical claims in those fields where the cutting "
                   "edge is in preprints rather than peer-reviewed journals (particularly ML/AI research).",
                   schema("query",
                          "arXiv search query. Use technical terms; the search covers title, abstract, and authors.",
                          "Number of results to return (1-20).")),
        definition("url_fetch",
                   "Fetch the plain-text content of a SPECIFIC URL the user named (e.g. a GitHub README, a "
                   "regulation, an article linked in the session topic). Use this whenever an exact URL is "
                   "referenced — web_search is NOT a good substitute when you already know the URL, because it "
                   "returns search hits rather than the target page's content. HTML is stripped to readable text; "
                   "GitHub blob/ URLs are auto-redirected to the raw markdown so READMEs come back clean. PDFs / "
                   "images / other binary formats are REJECTED by this tool — ask the user to upload those via the "
                   "Documents panel instead. Size cap: 4 MB. Private / loopback / link-local networks are blocked "
                   "for security.",
                   schema("url",
                          "Full http:// or https:// URL to fetch. Must be a publicly reachable host — internal "
                          "networks are rejected.",
                          std::nullopt)),
    });
    return tools;
}

// Fills each missing part with a default, so run_tool can dereference web, pubmed, arxiv and url
// without null checks, while docs and broker stay optional. The throttle is filled before pubmed
// because the default PubMedSearch is built over it.
ToolRegistry::ToolRegistry(ToolRegistryParts parts) : parts_(std::move(parts)) {
    if (!parts_.web) parts_.web = std::make_shared<const WebSearch>();
    if (!parts_.pubmed_throttle) parts_.pubmed_throttle = std::make_shared<PubMedThrottle>();
    if (!parts_.pubmed) parts_.pubmed = std::make_shared<const PubMedSearch>(parts_.pubmed_throttle);
    if (!parts_.arxiv) parts_.arxiv = std::make_shared<const ArxivSearch>();
    if (!parts_.url) parts_.url = std::make_shared<const UrlFetch>();
}

// Runs before each seat call, so empty streaks left by one seat never short-circuit the next
// seat's searches; the seat name is not used.
void ToolRegistry::prepare(const std::string&) { reset_empty_streaks(); }

void ToolRegistry::reset_empty_streaks() {
    pubmed_streak_ = 0;
    arxiv_streak_ = 0;
}

// Anthropic's shape: the parameters go under `input_schema`.
json ToolRegistry::anthropic_tools() const {
    json out = json::array();
    for (const auto& tool : tool_definitions())
        out.push_back({{"name", tool["name"]}, {"description", tool["description"]}, {"input_schema", tool["parameters"]}});
    return out;
}

// OpenAI's shape: each definition is wrapped under `function` beside `type: "function"`.
json ToolRegistry::openai_tools() const {
    json out = json::array();
    for (const auto& tool : tool_definitions())
        out.push_back({{"type", "function"},
                       {"function",
                        {{"name", tool["name"]}, {"description", tool["description"]}, {"parameters", tool["parameters"]}}}});
    return out;
}

// Google's declarations keep the neutral shape field for field.
json ToolRegistry::google_function_declarations() const {
    json out = json::array();
    for (const auto& tool : tool_definitions())
        out.push_back({{"name", tool["name"]}, {"description", tool["description"]}, {"parameters", tool["parameters"]}});
    return out;
}

void ToolRegistry::publish(const std::string& seat_name, const std::string& tool, const std::string& query,
                           std::string_view status) const {
    // Events need both a broker and a session id; without either, the tool runs silently.
    if (!parts_.broker || parts_.session_id.empty()) return;
    try {
        parts_.broker->publish_phase(parts_.session_id, {{"kind", "tool_activity"},
                                                         {"model_name", seat_name},
                                                         {"tool_name", tool},
                                                         {"query", query},
                                                         {"status", status}});
    } catch (...) {
        // A live event is a courtesy; the tool's answer matters more.
    }
}

// execute has already checked the name against tool_definitions, so any call that matches none of
// the first three branches is url_fetch.
awaitable<json> ToolRegistry::run_tool(const std::string& name, const json& arguments) {
    if (name == "web_search") {
        // web_search passes the parsed count on without clamping it here.
        const int max_results = max_results_of(arguments);
        std::string query = query_of(arguments);
        json hits = json::array();
        for (const auto& hit : co_await parts_.web->search(std::move(query), max_results)) hits.push_back(hit.to_json());
        co_return results_object(std::move(hits));
    }
    if (name == "doc_retrieval") {
        // doc_retrieval clamps here to its declared range: 0 → 1, 50 → 10.
        const int max_results = std::clamp(max_results_of(arguments), 1, 10);
        std::string query = query_of(arguments);
        json hits = json::array();
        // With no docs part, the answer is an empty list with count 0.
        if (parts_.docs)
            for (const auto& s : co_await parts_.docs->search(parts_.session_id, std::move(query), max_results))
                hits.push_back(s.to_json());
        co_return results_object(std::move(hits));
    }
    if (name == "pubmed_search" || name == "arxiv_search") {
        const bool pubmed = name == "pubmed_search";
        // A reference to the member counter, so the update at the end lands on the source that was
        // searched.
        std::atomic<int>& streak = pubmed ? pubmed_streak_ : arxiv_streak_;
        const int max_results = max_results_of(arguments);
        // `max_results` is parsed before this check, so a bad value still throws even when the
        // call is short-circuited. Once EMPTY_STREAK_LIMIT searches in a row found nothing, calls
        // answer at once with a note telling the model to stop, and the streak stays there until
        // reset.
        if (streak >= EMPTY_STREAK_LIMIT)
            co_return json{{"results", json::array()},
                           {"count", 0},
                           {"note", pubmed ? PUBMED_STREAK_NOTE : ARXIV_STREAK_NOTE},
                           {"short_circuited", true}};
        std::string query = query_of(arguments);
        json hits = json::array();
        if (pubmed) {
            for (const auto& hit : co_await parts_.pubmed->search(std::move(query), max_results))
                hits.push_back(hit.to_json());
        } else {
            for (const auto& hit : co_await parts_.arxiv->search(std::move(query), max_results))
                hits.push_back(hit.to_json());
        }
        // Any hit resets the streak and an empty answer raises it. With the limit at 2, empty,
        // empty → streak 2, and the third call is short-circuited. A search that throws leaves the
        // streak unchanged.
        streak = hits.empty() ? streak + 1 : 0;
        co_return results_object(std::move(hits));
    }
    // url_fetch
    auto url = arguments.find("url");
    // Bad url arguments come back as an error object, not an exception, so execute logs them as
    // DONE and publishes "done".
    if (url == arguments.end() || !url->is_string() || text::trim(url->get<std::string>()).empty())
        co_return json{{"error", "url is required and must be a non-empty string"}};
    const std::string asked = url->get<std::string>();
    // Only UrlFetchError becomes an answer, and that answer carries the URL asked for; any other
    // exception reaches execute, which reports it as failed.
    try {
        co_return (co_await parts_.url->fetch(asked)).to_json();
    } catch (const UrlFetchError& e) {
        co_return json{{"error", e.what()}, {"url", asked}};
    }
}

awaitable<std::string> ToolRegistry::execute(std::string name, json arguments, std::string seat_name) {
    // Arguments may arrive as JSON text. A parse failure answers with an error before anything is
    // logged or published.
    if (arguments.is_string()) {
        try {
            arguments = parse_json(arguments.get<std::string>());
        } catch (const std::exception&) {
            co_return dump_compact(json{{"error", "Tool arguments were not valid JSON"}});
        }
    }
    // Non-object arguments such as arrays, numbers or null become an empty object, so the lookups
    // below still work and the subject comes out empty.
    if (!arguments.is_object()) arguments = json::object();
    bool known = false;
    for (const auto& tool : tool_definitions()) known = known || tool["name"] == name;
    if (!known) co_return dump_compact(json{{"error", "Unknown tool '" + name + "'"}});

    // The subject is the query or, failing that, the url, cut on UTF-8 boundaries: 80 bytes for
    // the live event and 60 for the log hint.
    std::string subject = query_of(arguments);
    if (subject.empty())
        if (auto url = arguments.find("url"); url != arguments.end() && url->is_string()) subject = url->get<std::string>();
    const std::string activity(text::utf8_prefix(subject, 80));
    const std::string hint = subject.empty() ? "" : " query=" + std::string(text::utf8_prefix(subject, 60));

    publish(seat_name, name, activity, "searching");
    log().info("Tool {} START{}", name, hint);
    const auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    // The exception is held and handled after the try, so a cancellation can be rethrown unchanged
    // while every other failure becomes an error answer.
    json result;
    std::exception_ptr failure;
    try {
        result = co_await run_tool(name, arguments);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancellation leaves without a FAILED log line or a "failed" event.
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        // Exceptions that do not derive from std::exception keep this generic message.
        std::string message = "tool failed";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        log().warning("Tool {} FAILED after {}ms: {}", name, elapsed_ms(), message);
        publish(seat_name, name, activity, "failed");
        co_return dump_compact(json{{"error", message}});
    }
    const std::string text = dump_compact(result);
    // Only results carrying `count` add it to the log line; url_fetch results have none.
    const std::string count = result.contains("count") ? " results=" + result["count"].dump() : "";
    // `bytes` is the size of the compact JSON text handed back to the model.
    log().info("Tool {} DONE{} duration_ms={} bytes={}{}", name, hint, elapsed_ms(), text.size(), count);
    publish(seat_name, name, activity, "done");
    co_return text;
}

}  // namespace qv
