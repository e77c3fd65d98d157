// Reading the six status feeds: five statuspage summaries and Google Cloud's incident list.
#include "backend/settings/provider_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cctype>

#include "backend/net/errors.hpp"
#include "backend/net/http_client.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

// cut counts bytes, so an excerpt may end partway through a multi-byte character.
constexpr std::size_t ERROR_EXCERPT_BYTES = 200;
// Status pages move between hosts now and then; a few hops are enough.
constexpr int MAX_STATUS_REDIRECTS = 5;

// The service supplies both the feed's base URL, through service_base_url, and the page URL for
// people, through its default_url.
struct Feed {
    std::string_view provider;
    Service service;
    bool google;  // the incident list instead of a statuspage summary
};

// This order is the order of check_all_providers' result.
constexpr std::array<Feed, 6> FEEDS{{
    {"anthropic", Service::anthropic_status, false},
    {"openai", Service::openai_status, false},
    {"tavily", Service::tavily_status, false},
    {"brave", Service::brave_status, false},
    {"voyage", Service::voyage_status, false},
    {"google", Service::google_cloud_status, true},
}};

// indicator_from skips the unknown entry, so the text "unknown" falls through to the same default.
constexpr std::array<std::pair<Indicator, std::string_view>, 6> INDICATOR_NAMES{{
    {Indicator::none, "none"},
    {Indicator::minor, "minor"},
    {Indicator::major, "major"},
    {Indicator::critical, "critical"},
    {Indicator::maintenance, "maintenance"},
    {Indicator::unknown, "unknown"},
}};

// Matched as substrings of lowercased text, so every keyword must be written in lowercase.
constexpr std::array<std::string_view, 5> GOOGLE_AI_KEYWORDS{"gemini", "vertex", "generative language", "ai studio",
                                                             "ai platform"};

std::string cut(std::string_view text) { return std::string(text.substr(0, ERROR_EXCERPT_BYTES)); }

// Base record for every outcome. The readers overwrite indicator and description afterwards.
ProviderStatus unknown_status(const Feed& feed, std::string description, std::optional<std::string> error) {
    return ProviderStatus{.provider = std::string(feed.provider),
                          .indicator = Indicator::unknown,
                          .description = std::move(description),
                          .status_page_url = std::string(service_endpoint(feed.service).default_url),
                          .error = std::move(error)};
}

// A non-object, a missing key or a non-string value all give "", so the readers never throw on an
// unexpected JSON shape.
std::string text_at(const json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The match ignores case: "Major" becomes major. Empty or unrecognised text becomes unknown.
Indicator indicator_from(std::string_view text) {
    std::string lowered = text::lower(text);
    for (const auto& [value, name] : INDICATOR_NAMES)
        if (name == lowered && value != Indicator::unknown) return value;
    return Indicator::unknown;
}

// A body without a status object gives an empty description and an unknown indicator.
ProviderStatus read_statuspage(const Feed& feed, const json& body) {
    const json& status = body.is_object() && body.contains("status") ? body["status"] : json();
    ProviderStatus result = unknown_status(feed, text_at(status, "description"), std::nullopt);
    result.indicator = indicator_from(text_at(status, "indicator"));
    return result;
}

// An incident is ongoing when it has not ended, its latest update does not say AVAILABLE, and it
// touches one of Google's AI products.
bool is_ongoing_ai_incident(const json& incident) {
    if (!incident.is_object()) return false;
    // An incident has ended when "end" is present with any non-null value.
    if (incident.contains("end") && !incident["end"].is_null()) return false;
    // Without a latest update, text_at yields "", which never equals AVAILABLE, so the incident
    // may still count as ongoing.
    const json& latest = incident.contains("most_recent_update") ? incident["most_recent_update"] : json();
    if (text::iequals(text_at(latest, "status"), "AVAILABLE")) return false;
    // Each product title is lowercased and followed by a space, then the description is added. A
    // product titled "Vertex X" therefore matches the keyword "vertex".
    std::string where;
    if (auto products = incident.find("affected_products"); products != incident.end() && products->is_array())
        for (const auto& product : *products) where += text::lower(text_at(product, "title")) + " ";
    where += text::lower(text_at(incident, "external_desc"));
    return std::any_of(GOOGLE_AI_KEYWORDS.begin(), GOOGLE_AI_KEYWORDS.end(),
                       [&](std::string_view keyword) { return where.find(keyword) != std::string::npos; });
}

ProviderStatus read_google(const Feed& feed, const json& body) {
    std::size_t ongoing = 0;
    // A body that is not an array counts zero incidents and reads as healthy.
    if (body.is_array()) ongoing = static_cast<std::size_t>(std::count_if(body.begin(), body.end(), is_ongoing_ai_incident));
    ProviderStatus result = unknown_status(feed, "All Google Cloud AI systems operational", std::nullopt);
    result.indicator = Indicator::none;
    // With two ongoing incidents the indicator is major and the description reads "2 ongoing
    // incident(s) affecting AI products".
    if (ongoing > 0) {
        result.indicator = Indicator::major;
        result.description = fmt::format("{} ongoing incident(s) affecting AI products", ongoing);
    }
    return result;
}

awaitable<ProviderStatus> check_feed(Feed feed, StatusCheckOptions options) {
    // The outer handlers turn any other failure into an unknown record, but they let cancellation
    // through.
    try {
        HttpCall call;
        call.url = service_base_url(feed.service) + (feed.google ? "/incidents.json" : "/api/v2/status.json");
        call.total_timeout = options.timeout;
        call.connect_timeout = options.timeout;
        call.max_redirects = MAX_STATUS_REDIRECTS;
        // The body is capped at 8 MiB.
        call.max_body_bytes = 8u * 1024u * 1024u;
        HttpReply reply;
        try {
            reply = co_await http_fetch(std::move(call));
        } catch (const HttpError& e) {
            co_return unknown_status(feed, "Status page unreachable", cut(e.what()));
        }
        // Any status other than 200 counts as a failure, including the one left after the
        // redirects were used up. Its excerpt comes from the body.
        if (reply.status != 200)
            co_return unknown_status(feed, fmt::format("Status page returned HTTP {}", reply.status), cut(reply.body));
        json body;
        try {
            body = parse_json(reply.body);
        } catch (const std::exception&) {
            // A parse failure gives no error text.
            co_return unknown_status(feed, "Status page returned non-JSON", std::nullopt);
        }
        co_return feed.google ? read_google(feed, body) : read_statuspage(feed, body);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return unknown_status(feed, "Status check failed", cut(e.what()));
    } catch (const std::exception& e) {
        co_return unknown_status(feed, "Status check failed", cut(e.what()));
    }
}

}  // namespace

std::string_view indicator_name(Indicator indicator) {
    for (const auto& [value, name] : INDICATOR_NAMES)
        if (value == indicator) return name;
    return "unknown";
}

// Unknown counts as healthy, and maintenance is neither healthy nor in need of attention.
json provider_status_json(const ProviderStatus& status) {
    const Indicator i = status.indicator;
    return json{{"provider", status.provider},
                {"indicator", indicator_name(i)},
                {"description", status.description},
                {"status_page_url", status.status_page_url},
                {"error", status.error ? json(*status.error) : json(nullptr)},
                {"is_healthy", i == Indicator::none || i == Indicator::unknown},
                {"needs_attention", i == Indicator::minor || i == Indicator::major || i == Indicator::critical}};
}

awaitable<std::vector<ProviderStatus>> check_all_providers(StatusCheckOptions options) {
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, check_feed(FEEDS[0], options), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(FEEDS.size());
    for (const auto& feed : FEEDS) ops.push_back(asio::co_spawn(executor, check_feed(feed, options), asio::deferred));
    // errors and values are indexed in spawn order, which matches FEEDS.
    auto [order, errors, values] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // After every feed has ended, a cancelled caller gets operation_aborted instead of a partial
    // list.
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    std::vector<ProviderStatus> statuses;
    statuses.reserve(FEEDS.size());
    for (std::size_t i = 0; i < FEEDS.size(); ++i) {
        // A feed task that ended with an exception, which only cancellation can cause in
        // check_feed, still gets an unknown record, so the result keeps one entry per feed.
        if (errors[i]) {
            statuses.push_back(unknown_status(FEEDS[i], "Status check failed", "task ended early"));
        } else {
            statuses.push_back(std::move(values[i]));
        }
    }
    co_return statuses;
}

json provider_statuses_json(const std::vector<ProviderStatus>& statuses) {
    json out = json::object();
    // Keys come from the provider field. A repeated provider would overwrite the earlier entry.
    for (const auto& status : statuses) out[status.provider] = provider_status_json(status);
    return out;
}

}  // namespace qv
