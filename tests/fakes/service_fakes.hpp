// Loopback fakes of the keyed outside services besides the model vendors: Tavily search (POST
// /search), Brave Search (GET /res/v1/web/search) and Pushover (GET /1/sounds.json), plus the vendors'
// public status feeds. Each keyed fake accepts one expected key and refuses any other as its service
// does (Tavily 401, Brave 422, Pushover 400 with `errors`); scripted replies come after that check.
// Web search and notifications extend these with their other endpoints.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_server.hpp"

namespace qv::fakes {

class KeyedServiceFake {
public:
    virtual ~KeyedServiceFake() = default;
    KeyedServiceFake(const KeyedServiceFake&) = delete;
    KeyedServiceFake& operator=(const KeyedServiceFake&) = delete;

    // "http://127.0.0.1:<port>": what the service's base URL is pointed at.
    std::string base_url() const { return server_.base_url(); }
    // When set, any other key (a missing one included) gets the service's wrong-key answer.
    void expect_key(std::string key);
    // Queues a reply for a request that passed the key check; used one per request, then the
    // service's normal answer resumes.
    void push(FakeReply reply);

    std::vector<FakeRequest> requests() const { return server_.requests(); }
    std::size_t request_count() const { return server_.request_count(); }
    std::vector<FakeExchange> exchanges() const { return server_.exchanges(); }

protected:
    KeyedServiceFake() = default;
    // Installs the one route this service answers.
    void serve(std::string method, std::string path);

    // Where the service reads the key ("" when absent).
    virtual std::string key_of(const FakeRequest& request) const = 0;
    virtual FakeReply wrong_key(const FakeRequest& request) const = 0;
    virtual FakeReply normal_answer(const FakeRequest& request) const = 0;

private:
    FakeReply answer(const FakeRequest& request);

    mutable std::mutex mutex_;
    std::optional<std::string> expected_key_;
    std::deque<FakeReply> queue_;
    FakeServer server_;  // last: its thread stops before the state above goes away
};

// Tavily search: the key in the body's api_key (or a bearer header); 401 for a wrong one.
class TavilyFake : public KeyedServiceFake {
public:
    TavilyFake();

protected:
    std::string key_of(const FakeRequest& request) const override;
    FakeReply wrong_key(const FakeRequest& request) const override;
    FakeReply normal_answer(const FakeRequest& request) const override;
};

// Brave web search: the key in X-Subscription-Token; 422 SUBSCRIPTION_TOKEN_INVALID for a wrong one.
class BraveFake : public KeyedServiceFake {
public:
    BraveFake();

protected:
    std::string key_of(const FakeRequest& request) const override;
    FakeReply wrong_key(const FakeRequest& request) const override;
    FakeReply normal_answer(const FakeRequest& request) const override;
};

// Pushover's sound list: the application token in the query; 400 with `errors` for a wrong one.
class PushoverFake : public KeyedServiceFake {
public:
    PushoverFake();

protected:
    std::string key_of(const FakeRequest& request) const override;
    FakeReply wrong_key(const FakeRequest& request) const override;
    FakeReply normal_answer(const FakeRequest& request) const override;
};

// One vendor's public status feed: a statuspage summary at GET /api/v2/status.json and Google Cloud's
// incident list at GET /incidents.json. Initially the summary says all is well and the list is empty.
class StatusFeedFake {
public:
    StatusFeedFake();

    std::string base_url() const { return server_.base_url(); }
    // The summary answers {"page": ..., "status": {"indicator": indicator, "description": description}}.
    void set_summary(const std::string& indicator, const std::string& description);
    // The incident list answers `incidents`.
    void set_incidents(const nlohmann::ordered_json& incidents);
    // Both paths answer `reply` (an error status, a non-JSON body, a hang, a redirect ...).
    void set_reply(const FakeReply& reply);

    std::size_t request_count() const { return server_.request_count(); }
    std::vector<FakeExchange> exchanges() const { return server_.exchanges(); }

private:
    FakeReply reply_for(bool incidents) const;

    mutable std::mutex mutex_;
    FakeReply summary_;
    FakeReply incidents_;
    FakeServer server_;  // last: its thread stops before the state above goes away
};

}  // namespace qv::fakes
