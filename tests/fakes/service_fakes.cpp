// Tavily, Brave and Pushover fakes with their services' wrong-key answers, and the status-feed fake.
#include "tests/fakes/service_fakes.hpp"

#include <atomic>

namespace qv::fakes {

namespace {

using json = nlohmann::ordered_json;

// One counter is shared by every fake in the process, so each call gives a new id whichever fake
// asks: the first gives "fake-1", the next "fake-2".
std::string request_id() {
    static std::atomic<int> counter{0};
    return "fake-" + std::to_string(++counter);
}

}  // namespace

// ---- KeyedServiceFake -------------------------------------------------------------------------------

void KeyedServiceFake::serve(std::string method, std::string path) {
    // Every request on this route goes through answer, which runs the key check, then the queue,
    // then the service's normal answer.
    server_.handle(std::move(method), std::move(path), [this](const FakeRequest& r) { return answer(r); });
}

// The key is replaced under the mutex so a test can change it while the server thread is
// answering; the new key applies from the next request.
void KeyedServiceFake::expect_key(std::string key) {
    std::lock_guard lock(mutex_);
    expected_key_ = std::move(key);
}

// Replies are kept in arrival order and taken from the front, one per request that passes the key
// check.
void KeyedServiceFake::push(FakeReply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

// The key is checked before the queue is touched, so a refused request leaves every scripted reply
// in place for the next accepted one.
FakeReply KeyedServiceFake::answer(const FakeRequest& request) {
    std::optional<std::string> expected;
    std::optional<FakeReply> scripted;
    {
        // The expected key is copied under the lock and the lock is released before key_of runs,
        // so the subclass's parsing never holds the mutex.
        std::lock_guard lock(mutex_);
        expected = expected_key_;
    }
    const std::string key = key_of(request);
    // An empty key is refused even when no key is expected; with an expected key any difference
    // counts, e.g. expected "k1" and sent "k2" gets the wrong-key reply.
    if (key.empty() || (expected && key != *expected)) return wrong_key(request);
    {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
            scripted = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    // Without a scripted reply, the service's normal answer is built for this request.
    return scripted ? *scripted : normal_answer(request);
}

// ---- Tavily ------------------------------------------------------------------------------------------

TavilyFake::TavilyFake() { serve("POST", "/search"); }

std::string TavilyFake::key_of(const FakeRequest& request) const {
    // The parse does not throw, so a bad body becomes a discarded value that fails is_object and
    // falls through to the header.
    json body = json::parse(request.body, nullptr, false);
    // A string api_key in the body wins over the Authorization header.
    if (body.is_object() && body.contains("api_key") && body["api_key"].is_string()) return body["api_key"].get<std::string>();
    std::string auth = request.headers.get("Authorization");
    // rfind at position 0 is a prefix test; "Bearer abc" gives "abc" because substr(7) skips
    // "Bearer ", and any other header gives "", which answer treats as missing.
    return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
}

FakeReply TavilyFake::wrong_key(const FakeRequest&) const {
    // The reply is the same for every refused request and does not read it.
    return FakeReply::json(401, json{{"detail", {{"error", "Unauthorized: missing or invalid API key."}}}}.dump());
}

FakeReply TavilyFake::normal_answer(const FakeRequest& request) const {
    json body = json::parse(request.body, nullptr, false);
    // A body that is not an object yields an empty query, so the reply keeps its normal shape with
    // "Result for " as the title.
    std::string query = body.is_object() ? body.value("query", "") : "";
    // The url ends in the query's length, e.g. "cats" gives ".../4".
    json result = {{"title", "Result for " + query},
                   {"url", "https://example.org/" + std::to_string(query.size())},
                   {"content", "A passage about " + query + "."},
                   {"score", 0.9},
                   {"raw_content", nullptr}};
    // Each answer takes a fresh request_id from the shared counter.
    return FakeReply::json(200, json{{"query", query},
                                     {"follow_up_questions", nullptr},
                                     {"answer", nullptr},
                                     {"images", json::array()},
                                     {"results", json::array({result})},
                                     {"response_time", 0.1},
                                     {"request_id", request_id()}}
                                    .dump());
}

// ---- Brave -------------------------------------------------------------------------------------------

BraveFake::BraveFake() { serve("GET", "/res/v1/web/search"); }

// The X-Subscription-Token header is the only place the key is read from.
std::string BraveFake::key_of(const FakeRequest& request) const { return request.headers.get("X-Subscription-Token"); }

FakeReply BraveFake::wrong_key(const FakeRequest&) const {
    json error = {{"id", request_id()},
                  {"status", 422},
                  {"code", "SUBSCRIPTION_TOKEN_INVALID"},
                  {"detail", "The provided subscription token is invalid."},
                  {"meta", {{"component", "authentication"}}}};
    // The status 422 appears both as the HTTP status and inside the error object; the time field
    // is a fixed number.
    return FakeReply::json(422, json{{"type", "ErrorResponse"}, {"error", error}, {"time", 1754425777}}.dump());
}

FakeReply BraveFake::normal_answer(const FakeRequest& request) const {
    // A missing q parameter gives an empty query, and the reply keeps its normal shape.
    std::string q = query_param(request.query, "q").value_or("");
    json result = {{"title", "Result for " + q},
                   {"url", "https://example.org/brave/" + std::to_string(q.size())},
                   {"description", "A passage about " + q + "."}};
    return FakeReply::json(200, json{{"type", "search"},
                                     {"query", {{"original", q}}},
                                     {"web", {{"type", "search"}, {"results", json::array({result})}}}}
                                    .dump());
}

// ---- Pushover ----------------------------------------------------------------------------------------

PushoverFake::PushoverFake() { serve("GET", "/1/sounds.json"); }

// The token is read only from the query string; a missing parameter gives "".
std::string PushoverFake::key_of(const FakeRequest& request) const { return query_param(request.query, "token").value_or(""); }

FakeReply PushoverFake::wrong_key(const FakeRequest&) const {
    // Status 400 with status 0 in the body and the fixed errors list.
    return FakeReply::json(400, json{{"token", "invalid"},
                                     {"errors", json::array({"application token is invalid"})},
                                     {"status", 0},
                                     {"request", request_id()}}
                                    .dump());
}

FakeReply PushoverFake::normal_answer(const FakeRequest&) const {
    // A fixed two-sound list with status 1 and a fresh request id; the request itself is not read.
    return FakeReply::json(200, json{{"sounds", {{"pushover", "Pushover (default)"}, {"bike", "Bike"}}},
                                     {"status", 1},
                                     {"request", request_id()}}
                                    .dump());
}

// ---- Status feeds --------------------------------------------------------------------------------------

StatusFeedFake::StatusFeedFake() {
    // The defaults are stored before the routes are installed, so no request can see an unset
    // reply.
    set_summary("none", "All Systems Operational");
    set_incidents(json::array());
    // Both routes read through reply_for, which copies the current reply under the mutex.
    server_.handle("GET", "/api/v2/status.json", [this](const FakeRequest&) { return reply_for(false); });
    server_.handle("GET", "/incidents.json", [this](const FakeRequest&) { return reply_for(true); });
}

FakeReply StatusFeedFake::reply_for(bool incidents) const {
    std::lock_guard lock(mutex_);
    // A copy is returned so that a setter running on the test thread cannot change a reply while
    // it is being sent.
    return incidents ? incidents_ : summary_;
}

void StatusFeedFake::set_summary(const std::string& indicator, const std::string& description) {
    // The body is built before the lock is taken; the page url is this fake's own base URL.
    json body = {{"page", {{"id", "fake"}, {"name", "Fake"}, {"url", server_.base_url()}}},
                 {"status", {{"indicator", indicator}, {"description", description}}}};
    std::lock_guard lock(mutex_);
    summary_ = FakeReply::json(200, body.dump());
}

void StatusFeedFake::set_incidents(const json& incidents) {
    std::lock_guard lock(mutex_);
    // `incidents` is sent as given, whatever its JSON type.
    incidents_ = FakeReply::json(200, incidents.dump());
}

void StatusFeedFake::set_reply(const FakeReply& reply) {
    std::lock_guard lock(mutex_);
    // Both replies are overwritten; a later set_summary or set_incidents replaces only its own
    // path's reply.
    summary_ = reply;
    incidents_ = reply;
}

}  // namespace qv::fakes
