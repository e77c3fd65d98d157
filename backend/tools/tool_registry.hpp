// The seats' tools in one place: their definitions in each vendor's shape, and one entry point that
// runs a call, reports it live on the session's phase channel and always answers JSON text.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "backend/panel/tool_loop.hpp"
#include "backend/tools/doc_retrieval.hpp"
#include "backend/tools/literature.hpp"
#include "backend/tools/url_fetch.hpp"
#include "backend/tools/web_search.hpp"
#include "backend/ws/broker.hpp"

namespace qv {

// Searches of one source answer without a request once this many in a row found nothing.
inline constexpr int EMPTY_STREAK_LIMIT = 2;

inline constexpr std::string_view PUBMED_STREAK_NOTE =
    "PubMed has no indexed literature matching this topic — prior searches returned zero results. Stop calling "
    "pubmed_search for this question and rely on web_search or your own reasoning.";
inline constexpr std::string_view ARXIV_STREAK_NOTE =
    "arXiv has no preprints matching this topic — prior searches returned zero results. Stop calling arxiv_search "
    "and rely on web_search or your own reasoning.";

struct ToolRegistryParts {
    std::shared_ptr<const WebSearch> web;
    // Null: doc_retrieval finds nothing.
    std::shared_ptr<const DocRetrieval> docs;
    std::string session_id;
    // Required: the process-wide PubMed slot (App state). `pubmed` defaults to a search over it.
    std::shared_ptr<PubMedThrottle> pubmed_throttle;
    std::shared_ptr<const PubMedSearch> pubmed;
    std::shared_ptr<const ArxivSearch> arxiv;
    std::shared_ptr<const UrlFetch> url;
    // Where tool_activity events go (the session's phase channel); null for none.
    WebSocketBroker* broker = nullptr;
};

// One run's tools. Its empty-result streaks are shared by the run's seats and reset before each
// seat call. Used on the run's loop only.
class ToolRegistry final : public ToolExecutor {
public:
    explicit ToolRegistry(ToolRegistryParts parts);

    // The session whose documents doc_retrieval searches and whose phase channel gets the events.
    const std::string& session_id() const { return parts_.session_id; }

    // Resets both empty-result streaks. Never throws.
    void prepare(const std::string& seat_name) override;
    void reset_empty_streaks();

    json anthropic_tools() const override;
    json openai_tools() const override;
    json google_function_declarations() const override;

    // Runs tool `name` for `seat_name` and returns its result as JSON text: an object with `error`
    // for invalid argument JSON, an unknown tool or a failing tool. Publishes "searching", then
    // "done" or "failed" (not for invalid arguments or unknown tools). Only a cancellation escapes.
    awaitable<std::string> execute(std::string name, json arguments, std::string seat_name) override;

private:
    awaitable<json> run_tool(const std::string& name, const json& arguments);
    void publish(const std::string& seat_name, const std::string& tool, const std::string& query,
                 std::string_view status) const;

    ToolRegistryParts parts_;
    std::atomic<int> pubmed_streak_{0};
    std::atomic<int> arxiv_streak_{0};
};

// The five tools in their fixed order, each {name, description, parameters} with a JSON Schema
// object of parameters.
const json& tool_definitions();

}  // namespace qv
