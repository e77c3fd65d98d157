// web_search: citable sources on a topic from Tavily's search API, with Brave Search as the fallback
// when the first backend fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/tools/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

struct SearchHit {
    std::string title;
    std::string url;
    std::string snippet;
    std::optional<double> score;

    // {title, url, snippet, score}; score null when the backend gives none.
    json to_json() const;
};

class WebSearch {
public:
    explicit WebSearch(WebSearchConfig config = {});

    // Up to `max_results` (clamped to 1..10) hits for `query`; none, without a request, for a blank
    // query. Runs the configured backend and, when it throws WebSearchError, the fallback (unless
    // that is `none` or the same backend). Throws WebSearchError when no backend succeeds, naming
    // both failures when two ran; other errors (an answer that is not JSON) pass through unchanged.
    awaitable<std::vector<SearchHit>> search(std::string query, int max_results = 5) const;

private:
    WebSearchConfig config_;
};

}  // namespace qv
