// PubMed and arXiv searches, the PubMed slot, and the readers of their XML. pugixml reads neither
// DTDs nor entity declarations, so an entity a hostile answer declares stays literal text and
// nothing is opened or fetched on its behalf.
#include "backend/tools/literature.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/url.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>

#include "backend/net/http_client.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/util/env.hpp"
#include "backend/util/text.hpp"

namespace qv {

// ---- the PubMed slot -------------------------------------------------------------------------------

struct PubMedThrottleState {
    // A queued acquirer sleeps on a timer set to expire at time_point::max. `granted` is set under
    // the mutex before the timer is cancelled, which lets the woken coroutine tell a hand-over
    // apart from a cancellation.
    struct Waiter {
        std::shared_ptr<asio::steady_timer> timer;
        bool granted = false;
    };
    // Guards every field below; the lock is held only for short reads and updates and never across
    // an await.
    std::mutex mutex;
    // The minimum gap between the end of one request and the start of the next.
    std::chrono::milliseconds interval;
    // True while some Slot is held; at most one holder exists at a time.
    bool busy = false;
    // Waiters are served first come, first served.
    std::deque<std::shared_ptr<Waiter>> waiters;
    // When the last request through a slot finished, whether it succeeded or failed; empty until
    // the first request.
    std::optional<std::chrono::steady_clock::time_point> last_request;

    // Hands the slot to the longest waiter, or frees it.
    void release() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                busy = false;
                return;
            }
            next = waiters.front();
            waiters.pop_front();
            // The slot passes straight to the waiter, so `busy` stays true and no newcomer can
            // slip in between.
            next->granted = true;
        }
        // The cancel is posted to the timer's own executor, so the waiter resumes there and not
        // inside the releasing code, which may be a Slot destructor on another thread.
        asio::post(next->timer->get_executor(), [next] { next->timer->cancel(); });
    }
};

// The state lives behind a shared_ptr so that Slots and posted wake-ups keep it alive even after
// the throttle itself is destroyed.
PubMedThrottle::PubMedThrottle(std::chrono::milliseconds interval) : state_(std::make_shared<PubMedThrottleState>()) {
    state_->interval = interval;
}

PubMedThrottle::~PubMedThrottle() = default;

// The moved-from Slot is left with a null state, so its destructor releases nothing and each
// acquire is released exactly once.
PubMedThrottle::Slot::Slot(Slot&& other) noexcept : state_(std::move(other.state_)) {}

PubMedThrottle::Slot::~Slot() {
    // Running on destruction, including during exception unwinding, means a failed search still
    // frees or hands on the slot.
    if (state_) state_->release();
}

awaitable<HttpReply> PubMedThrottle::Slot::request(HttpCall call) {
    std::optional<std::chrono::steady_clock::time_point> due;
    {
        std::lock_guard lock(state_->mutex);
        // For example, with a 340 ms interval and the last request ending at t=1000 ms, a request
        // at t=1200 ms waits until t=1340 ms.
        if (state_->last_request) due = *state_->last_request + state_->interval;
    }
    if (due && std::chrono::steady_clock::now() < *due) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *due);
        co_await timer.async_wait(asio::use_awaitable);
    }
    // The end time is recorded on failure as well, so a failing request still spaces out the next
    // one.
    auto note_end = [state = state_] {
        std::lock_guard lock(state->mutex);
        state->last_request = std::chrono::steady_clock::now();
    };
    try {
        HttpReply reply = co_await http_fetch(std::move(call));
        note_end();
        co_return reply;
    } catch (...) {
        note_end();
        throw;
    }
}

awaitable<PubMedThrottle::Slot> PubMedThrottle::acquire() {
    // Acquiring takes a fast path when the slot is free. Otherwise the coroutine queues a waiter
    // and sleeps until release() grants it the slot or its wait is cancelled.
    auto waiter = std::make_shared<PubMedThrottleState::Waiter>();
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->busy) {
            state_->busy = true;
            co_return Slot(state_);
        }
        waiter->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                             asio::steady_timer::time_point::max());
        state_->waiters.push_back(waiter);
    }
    // as_tuple turns the cancellation error into a value instead of an exception, so `granted`
    // alone decides what happened.
    co_await waiter->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard lock(state_->mutex);
        if (waiter->granted) co_return Slot(state_);
        auto& queue = state_->waiters;
        // Woken without a grant (its wait was cancelled), the waiter removes itself from the queue
        // under the lock. This keeps release() from handing the slot to a coroutine that has gone,
        // and the cancellation is then rethrown as operation_aborted.
        queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
    }
    throw boost::system::system_error(asio::error::operation_aborted);
}

// ---- XML ---------------------------------------------------------------------------------------------

namespace {

// Strips any namespace prefix, so "atom:entry" and "entry" both match "entry".
std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first element below `node` (any depth, document order) of that local name.
pugi::xml_node descendant(const pugi::xml_node& node, std::string_view name) {
    // A null node yields a null node, so chains such as a Year under a missing PubDate end in
    // empty text instead of failing.
    if (!node) return {};
    return node.find_node([name](const pugi::xml_node& n) {
        return n.type() == pugi::node_element && local_name(n) == name;
    });
}

// The first element along a path of local names, each step searched at any depth.
pugi::xml_node descendant_path(pugi::xml_node node, std::initializer_list<std::string_view> path) {
    // Each step searches below the previous match. For example, {"Journal", "Title"} finds the
    // Title inside Journal, not a Title elsewhere in the article.
    for (std::string_view step : path) node = descendant(node, step);
    return node;
}

// Unlike descendant, only direct children are considered.
std::vector<pugi::xml_node> children_named(const pugi::xml_node& node, std::string_view name) {
    std::vector<pugi::xml_node> out;
    for (const auto& child : node.children())
        if (child.type() == pugi::node_element && local_name(child) == name) out.push_back(child);
    return out;
}

// All text below `node`, in document order: titles and abstracts keep what sits inside <i>, <sup>...
std::string all_text(const pugi::xml_node& node) {
    std::string out;
    if (!node) return out;
    // Element children are read recursively, and comments and processing instructions are skipped.
    // For example, <ArticleTitle>H<sub>2</sub>O</ArticleTitle> gives "H2O".
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (it->type() == pugi::node_pcdata || it->type() == pugi::node_cdata)
            out += it->value();
        else if (it->type() == pugi::node_element)
            out += all_text(*it);
    }
    return out;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

pugi::xml_document load(std::string_view xml, const std::string& what) {
    pugi::xml_document doc;
    // parse_default reads no DOCTYPE and expands only the five predefined and numeric references.
    const pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
    // `what` is put before the parser's description; both callers pass "" and wrap the message
    // with their own prefix.
    if (!result) throw std::runtime_error(what + std::string(result.description()));
    return doc;
}

std::string first_with_more(const std::vector<std::string>& authors) {
    // With authors ["Smith J", "Lee K"] this gives "Smith J et al."; with no authors it gives
    // "Anon".
    if (authors.empty()) return "Anon";
    return authors.front() + (authors.size() > 1 ? " et al." : "");
}

}  // namespace

std::vector<PubMedHit> parse_pubmed_articles(std::string_view xml) {
    pugi::xml_document doc;
    try {
        doc = load(xml, "");
    } catch (const std::runtime_error& e) {
        throw PubMedError(std::string("PubMed XML parse error: ") + e.what());
    }
    std::vector<PubMedHit> hits;
    std::vector<pugi::xml_node> articles;
    // Every element of the document is scanned and matched by local name, so prefixed names are
    // found too.
    for (const auto& n : doc.select_nodes("//*")) {
        const pugi::xml_node node = n.node();
        if (local_name(node) == "PubmedArticle") articles.push_back(node);
    }
    for (const auto& article : articles) {
        PubMedHit hit;
        hit.pmid = trimmed(all_text(descendant(article, "PMID")));
        // An article without PMID text is dropped, because the PMID is also what builds its URL.
        if (hit.pmid.empty()) continue;
        hit.title = trimmed(all_text(descendant(article, "ArticleTitle")));
        hit.journal = trimmed(all_text(descendant_path(article, {"Journal", "Title"})));
        const pugi::xml_node date = descendant(article, "PubDate");
        hit.year = trimmed(all_text(descendant(date, "Year")));
        // When PubDate has no Year, the free-form MedlineDate text stands in for the year.
        if (hit.year.empty()) hit.year = trimmed(all_text(descendant(date, "MedlineDate")));
        // Authors without a LastName are skipped. For example, LastName "Smith" with Initials "JA"
        // becomes "Smith JA".
        for (const auto& author : children_named(descendant(article, "AuthorList"), "Author")) {
            const std::string last = trimmed(all_text(descendant(author, "LastName")));
            if (last.empty()) continue;
            const std::string initials = trimmed(all_text(descendant(author, "Initials")));
            hit.authors.push_back(initials.empty() ? last : last + " " + initials);
        }
        std::vector<std::string> parts;
        const pugi::xml_node abstract = descendant(article, "Abstract");
        if (abstract) {
            for (const auto& n : abstract.select_nodes(".//*")) {
                const pugi::xml_node piece = n.node();
                if (local_name(piece) != "AbstractText") continue;
                const std::string body = trimmed(all_text(piece));
                const std::string label = piece.attribute("Label").value();
                // Labelled sections keep their label, as in "METHODS: …", and all sections are
                // joined with single spaces.
                parts.push_back(label.empty() ? body : label + ": " + body);
            }
        }
        hit.abstract = trimmed(text::join(parts, " "));
        for (const auto& n : article.select_nodes(".//*")) {
            const pugi::xml_node id = n.node();
            // The first ArticleId whose IdType is exactly "doi" (case-sensitive) wins. With none,
            // `doi` stays unset and to_json writes null.
            if (local_name(id) == "ArticleId" && std::string_view(id.attribute("IdType").value()) == "doi") {
                hit.doi = trimmed(all_text(id));
                break;
            }
        }
        hit.url = "https://pubmed.ncbi.nlm.nih.gov/" + hit.pmid + "/";
        hits.push_back(std::move(hit));
    }
    return hits;
}

std::vector<ArxivHit> parse_arxiv_feed(std::string_view xml) {
    pugi::xml_document doc;
    try {
        doc = load(xml, "");
    } catch (const std::runtime_error& e) {
        throw ArxivError(std::string("arXiv XML parse error: ") + e.what());
    }
    std::vector<ArxivHit> hits;
    pugi::xml_node feed = doc.document_element();
    // arXiv entries are read only as direct children of the root element, matched by local name.
    for (const auto& entry : children_named(feed, "entry")) {
        ArxivHit hit;
        // The text of the first direct <id> child; an entry without one is skipped.
        hit.abs_url = trimmed(all_text(children_named(entry, "id").empty() ? pugi::xml_node()
                                                                            : children_named(entry, "id").front()));
        if (hit.abs_url.empty()) continue;
        // The id is the text after the last '/'. For example, ".../abs/2101.00001v2" gives
        // "2101.00001v2", and text without a '/' is taken whole because npos + 1 is 0.
        hit.arxiv_id = hit.abs_url.substr(hit.abs_url.rfind('/') + 1);
        std::string title = trimmed(all_text(descendant(entry, "title")));
        // Line breaks inside a title become spaces; the spaces that followed them remain.
        std::replace(title.begin(), title.end(), '\n', ' ');
        std::replace(title.begin(), title.end(), '\r', ' ');
        hit.title = title;
        for (const auto& author : children_named(entry, "author"))
            hit.authors.push_back(trimmed(all_text(descendant(author, "name"))));
        hit.summary = trimmed(all_text(descendant(entry, "summary")));
        // Keeps the date part of a timestamp: "2021-01-04T18:00:00Z" becomes "2021-01-04", and
        // shorter text is kept whole.
        hit.published = std::string(text::trim(all_text(descendant(entry, "published")))).substr(0, 10);
        // A missing primary_category element gives a null node, whose attribute value is empty.
        hit.primary_category = descendant(entry, "primary_category").attribute("term").value();
        for (const auto& link : children_named(entry, "link")) {
            if (std::string_view(link.attribute("title").value()) == "pdf") {
                hit.pdf_url = link.attribute("href").value();
                break;
            }
        }
        if (hit.pdf_url.empty()) {
            hit.pdf_url = hit.abs_url;
            // Without a link titled "pdf", the PDF address is derived from the abstract URL by
            // swapping "/abs/" for "/pdf/". An abs_url without "/abs/" is used unchanged.
            if (auto at = hit.pdf_url.find("/abs/"); at != std::string::npos) hit.pdf_url.replace(at, 5, "/pdf/");
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

// ---- hits --------------------------------------------------------------------------------------------

std::string PubMedHit::format_citation() const {
    // Fields go in citation order: authors, title, journal, then year. The year may be MedlineDate
    // text, as described above.
    return first_with_more(authors) + ". " + title + " " + journal + " (" + year + "). PMID: " + pmid;
}

json PubMedHit::to_json() const {
    json out = json::object();
    out["pmid"] = pmid;
    out["title"] = title;
    out["authors"] = authors;
    out["journal"] = journal;
    out["year"] = year;
    out["abstract"] = abstract;
    out["doi"] = doi ? json(*doi) : json(nullptr);
    out["url"] = url;
    out["citation"] = format_citation();
    return out;
}

std::string ArxivHit::format_citation() const {
    // The year is the first four characters of `published`, and is empty when no date was given.
    return first_with_more(authors) + ". " + title + " arXiv:" + arxiv_id + " (" + published.substr(0, 4) + ")";
}

json ArxivHit::to_json() const {
    json out = json::object();
    out["arxiv_id"] = arxiv_id;
    out["title"] = title;
    out["authors"] = authors;
    out["summary"] = summary;
    out["published"] = published;
    out["primary_category"] = primary_category;
    out["pdf_url"] = pdf_url;
    out["abs_url"] = abs_url;
    out["citation"] = format_citation();
    return out;
}

// ---- searches ------------------------------------------------------------------------------------------

namespace {

// The same 15 s bound applies to connecting and to the whole request.
constexpr auto LITERATURE_TIMEOUT = std::chrono::seconds(15);
// The id list answer is capped at 1 MiB and the record answers (EFetch, arXiv feed) at 16 MiB,
// passed on as max_body_bytes.
constexpr std::size_t MAX_ID_ANSWER_BYTES = 1u * 1024u * 1024u;
constexpr std::size_t MAX_RECORDS_ANSWER_BYTES = 16u * 1024u * 1024u;

// `message` with the key cut out wherever an answer or a transport error echoed it.
std::string without_key(std::string message, const std::optional<std::string>& key) {
    // Without a key, or with an empty one, the message is returned as it is; otherwise every
    // occurrence of the key is replaced.
    if (!key || key->empty()) return message;
    for (auto at = message.find(*key); at != std::string::npos; at = message.find(*key, at))
        message.replace(at, key->size(), "<redacted>");
    return message;
}

HttpCall get_call(const boost::urls::url& url, std::size_t cap) {
    HttpCall call;
    call.url = std::string(url.buffer());
    call.connect_timeout = LITERATURE_TIMEOUT;
    call.total_timeout = LITERATURE_TIMEOUT;
    call.max_body_bytes = cap;
    return call;
}

// The start of the body, via utf8_prefix with 200, so an error message shows what the service
// answered without carrying the whole page.
std::string body_start(const std::string& body) { return std::string(text::utf8_prefix(body, 200)); }

}  // namespace

PubMedSearch::PubMedSearch(std::shared_ptr<PubMedThrottle> throttle, std::optional<std::string> api_key)
    : throttle_(std::move(throttle)), api_key_(std::move(api_key)) {
    // An explicit key takes precedence; otherwise NCBI_API_KEY is read from the environment once,
    // when the search is constructed.
    if (!api_key_) {
        api_key_ = env_nonempty("NCBI_API_KEY");
    }
}

awaitable<std::vector<PubMedHit>> PubMedSearch::search(std::string query, int max_results) const {
    if (text::trim(query).empty()) co_return std::vector<PubMedHit>{};
    // For example, 0 becomes 1 and 50 becomes 20.
    max_results = std::clamp(max_results, 1, 20);
    // One slot covers both ESearch and EFetch, so no other PubMed search runs between them. The
    // slot is released when `slot` is destroyed at the end of the coroutine or on an exception.
    auto slot = co_await throttle_->acquire();
    const std::string base = service_base_url(Service::ncbi_eutils);
    HttpReply reply;
    boost::urls::url esearch(base + "/entrez/eutils/esearch.fcgi");
    esearch.params().append({"db", "pubmed"});
    esearch.params().append({"term", query});
    esearch.params().append({"retmax", std::to_string(max_results)});
    esearch.params().append({"retmode", "json"});
    esearch.params().append({"sort", "relevance"});
    // The key travels in the query string, which is why every error message below passes through
    // without_key.
    if (api_key_) esearch.params().append({"api_key", *api_key_});
    try {
        HttpCall call = get_call(esearch, MAX_ID_ANSWER_BYTES);
        reply = co_await slot.request(std::move(call));
    } catch (const HttpError& e) {
        throw PubMedError(without_key(std::string("PubMed HTTP error: ") + e.what(), api_key_));
    }
    if (reply.status != 200)
        throw PubMedError(without_key(
            "PubMed ESearch returned " + std::to_string(reply.status) + ": " + body_start(reply.body), api_key_));
    std::vector<std::string> ids;
    // The ids are read from esearchresult.idlist, and non-string entries are skipped. Unparseable
    // JSON or a missing key becomes a PubMedError.
    try {
        const json answer = parse_json(reply.body);
        const json& list = answer.at("esearchresult").at("idlist");
        for (const auto& id : list)
            if (id.is_string()) ids.push_back(id.get<std::string>());
    } catch (const std::exception&) {
        throw PubMedError("PubMed ESearch answered without an id list");
    }
    // No hits means no EFetch call.
    if (ids.empty()) co_return std::vector<PubMedHit>{};

    boost::urls::url efetch(base + "/entrez/eutils/efetch.fcgi");
    efetch.params().append({"db", "pubmed"});
    efetch.params().append({"id", text::join(ids, ",")});
    efetch.params().append({"retmode", "xml"});
    if (api_key_) efetch.params().append({"api_key", *api_key_});
    try {
        HttpCall call = get_call(efetch, MAX_RECORDS_ANSWER_BYTES);
        // The second request goes through the same slot, so the interval also separates ESearch
        // from EFetch.
        reply = co_await slot.request(std::move(call));
    } catch (const HttpError& e) {
        throw PubMedError(without_key(std::string("PubMed HTTP error: ") + e.what(), api_key_));
    }
    if (reply.status != 200)
        throw PubMedError(without_key(
            "PubMed EFetch returned " + std::to_string(reply.status) + ": " + body_start(reply.body), api_key_));
    // XML that does not parse surfaces as a PubMedError from the parser.
    co_return parse_pubmed_articles(reply.body);
}

awaitable<std::vector<ArxivHit>> ArxivSearch::search(std::string query, int max_results) const {
    if (text::trim(query).empty()) co_return std::vector<ArxivHit>{};
    max_results = std::clamp(max_results, 1, 20);
    boost::urls::url url(service_base_url(Service::arxiv) + "/api/query");
    // The "all:" prefix searches every field; the user's text follows as typed and is
    // percent-encoded by params().
    url.params().append({"search_query", "all:" + query});
    url.params().append({"start", "0"});
    url.params().append({"max_results", std::to_string(max_results)});
    url.params().append({"sortBy", "relevance"});
    url.params().append({"sortOrder", "descending"});
    HttpReply reply;
    try {
        HttpCall call = get_call(url, MAX_RECORDS_ANSWER_BYTES);
        // arXiv requests take no throttle slot and go straight to http_fetch.
        reply = co_await http_fetch(std::move(call));
    } catch (const HttpError& e) {
        throw ArxivError(std::string("arXiv HTTP error: ") + e.what());
    }
    if (reply.status != 200)
        throw ArxivError("arXiv returned " + std::to_string(reply.status) + ": " + body_start(reply.body));
    co_return parse_arxiv_feed(reply.body);
}

}  // namespace qv
