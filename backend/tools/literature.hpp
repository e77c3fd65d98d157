// pubmed_search and arxiv_search: the scholarly literature with stable identifiers, through NCBI's
// E-utilities (ESearch for ids, EFetch for the records) and arXiv's Atom query API.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/net/http_client.hpp"
#include "backend/tools/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

// The process-wide PubMed slot: one search at a time, and requests at least `interval` apart
// (NCBI's free tier allows three a second). The interval is counted from the end of the previous
// request, so however late an answer arrives, NCBI never sees two requests closer than that. Lives
// in the application state; every session's searches share it.
class PubMedThrottle {
public:
    explicit PubMedThrottle(std::chrono::milliseconds interval = std::chrono::milliseconds(400));
    ~PubMedThrottle();

    // Holding the slot; destroying it lets the next search in.
    class Slot {
    public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        ~Slot();
        // Waits until `interval` has passed since the previous PubMed request ended, sends `call`
        // and notes when it ended (whether it succeeded or not).
        awaitable<HttpReply> request(HttpCall call);

    private:
        friend class PubMedThrottle;
        explicit Slot(std::shared_ptr<struct PubMedThrottleState> state) : state_(std::move(state)) {}
        std::shared_ptr<struct PubMedThrottleState> state_;
    };

    // Waits for the slot. A cancelled wait leaves the queue and throws operation_aborted.
    awaitable<Slot> acquire();

private:
    std::shared_ptr<struct PubMedThrottleState> state_;
};

struct PubMedHit {
    std::string pmid;
    std::string title;
    std::vector<std::string> authors;  // "LastName Initials"
    std::string journal;
    std::string year;
    std::string abstract;
    std::optional<std::string> doi;
    std::string url;

    // First author (or "Anon"), " et al." for more than one, ". {title} {journal} ({year}). PMID: {pmid}".
    std::string format_citation() const;
    // {pmid, title, authors, journal, year, abstract, doi, url, citation}.
    json to_json() const;
};

struct ArxivHit {
    std::string arxiv_id;
    std::string title;
    std::vector<std::string> authors;
    std::string summary;
    std::string published;  // YYYY-MM-DD
    std::string primary_category;
    std::string pdf_url;
    std::string abs_url;

    // First author (or "Anon"), " et al." for more than one, ". {title} arXiv:{id} ({year})".
    std::string format_citation() const;
    // {arxiv_id, title, authors, summary, published, primary_category, pdf_url, abs_url, citation}.
    json to_json() const;
};

class PubMedSearch {
public:
    // `api_key` defaults to $NCBI_API_KEY (none: the free tier). The throttle must outlive searches.
    explicit PubMedSearch(std::shared_ptr<PubMedThrottle> throttle, std::optional<std::string> api_key = std::nullopt);

    // Up to `max_results` (clamped to 1..20) articles for `query`, most relevant first; none, without
    // a request, for a blank query. Holds the process-wide slot for both requests. Throws
    // PubMedError (whose message never carries the API key); lets a cancellation through, which
    // releases the slot.
    awaitable<std::vector<PubMedHit>> search(std::string query, int max_results = 5) const;

private:
    std::shared_ptr<PubMedThrottle> throttle_;
    std::optional<std::string> api_key_;
};

class ArxivSearch {
public:
    // Up to `max_results` (clamped to 1..20) preprints for `query`; none, without a request, for a
    // blank query. Throws ArxivError.
    awaitable<std::vector<ArxivHit>> search(std::string query, int max_results = 5) const;
};

// The PubMed articles of an EFetch answer and the entries of an arXiv feed. XML is read without any
// DTD or entity expansion; elements are matched by local name. Throw PubMedError / ArxivError
// "... XML parse error: ..." for text that does not parse.
std::vector<PubMedHit> parse_pubmed_articles(std::string_view xml);
std::vector<ArxivHit> parse_arxiv_feed(std::string_view xml);

}  // namespace qv
