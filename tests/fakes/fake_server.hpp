// A scripted HTTP server on 127.0.0.1 (port 0) for tests: the base that every fake of an outside
// service builds on. It runs on its own thread and io_context, so blocking test code and the app's
// loop can both talk to it, and it records every request it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/net/http_client.hpp"

namespace qv::fakes {

enum class PathMatch { exact, prefix };

// One request as the fake received it.
struct FakeRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::string path;    // the target before '?'
    std::string query;   // the target after '?', "" when there is none
    HttpHeaders headers;
    std::string body;
};

// Holds each answer that carries it until `parties` requests have reached it, so a test can show that
// requests were in flight together without betting on timing. Blocks the thread of the fake that
// waits (each fake has its own). After `limit` a held answer goes anyway, and met() is false for good.
class Rendezvous {
public:
    explicit Rendezvous(std::size_t parties, std::chrono::milliseconds limit = std::chrono::seconds(20))
        : parties_(parties), limit_(limit) {}

    // Counts this request and waits for the rest; true when all came in time.
    bool arrive_and_wait() {
        std::unique_lock lock(mutex_);
        if (++arrived_ >= parties_) changed_.notify_all();
        const bool in_time = changed_.wait_for(lock, limit_, [this] { return arrived_ >= parties_; });
        if (!in_time) late_ = true;
        return in_time;
    }

    // True once all parties have arrived and none had to give up waiting for the others.
    bool met() const {
        std::lock_guard lock(mutex_);
        return arrived_ >= parties_ && !late_;
    }

private:
    const std::size_t parties_;
    const std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t arrived_ = 0;
    bool late_ = false;
};

// What the fake does with one request.
struct FakeReply {
    enum class Action {
        respond,  // send the answer below
        hang,     // send nothing; keep the connection open until the client closes it
        drop,     // close the connection without answering
    };
    Action action = Action::respond;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When non-empty the answer is sent with chunked encoding, one write per element (`body` unused),
    // e.g. server-sent events.
    std::vector<std::string> chunks;
    std::chrono::milliseconds delay{0};        // before the status line
    std::chrono::milliseconds chunk_delay{0};  // between chunks
    bool drop_after_chunks = false;            // close without the final empty chunk
    std::shared_ptr<Rendezvous> rendezvous;    // met before the delay, when set

    static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
    static FakeReply json(int status, std::string body);
    static FakeReply redirect(int status, std::string location);
    static FakeReply stream(std::vector<std::string> chunks, std::string content_type = "text/event-stream");
    static FakeReply hang();
    static FakeReply drop();
};

// One answered request: when the fake had read it whole and when its answer was written (the
// answer's delay included). `request_index` is its place in requests().
struct FakeExchange {
    std::size_t request_index = 0;
    std::chrono::steady_clock::time_point received;
    std::chrono::steady_clock::time_point answered;
};

// Computes the reply to a request; runs on the fake's thread.
using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class FakeServer {
public:
    FakeServer();
    virtual ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string base_url() const;
    std::uint16_t port() const;

    // Queues `reply` for requests of `method` ("*" for any) to `path`. Queued replies are used in
    // order; the last one keeps answering once the others are used up. Replaces a handler on the
    // same route.
    void script(std::string method, std::string path, FakeReply reply, PathMatch match = PathMatch::exact);
    // Answers requests to the route with `handler`; replaces scripted replies on the same route.
    void handle(std::string method, std::string path, FakeHandler handler, PathMatch match = PathMatch::exact);
    // Forgets every route; unrouted requests get 404.
    void clear_routes();

    // Every request received so far, in order of arrival.
    std::vector<FakeRequest> requests() const;
    std::size_t request_count() const;
    // Blocks until at least `count` requests have arrived; false if the time-out passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Every request answered so far, in order of answering (hung and dropped ones are not).
    std::vector<FakeExchange> exchanges() const;

    // Connections that the client closed or reset while the fake waited on them (hanging requests and
    // idle keep-alive connections alike).
    std::size_t disconnects() const;
    bool wait_for_disconnects(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `text` with every well-formed %XX escape decoded; anything else (a '+' included) kept as it is.
std::string percent_decode(const std::string& text);

// The form-decoded value ('+' as a space, then %XX escapes) of parameter `name` in a query string,
// or nothing when the query does not hold it.
std::optional<std::string> query_param(const std::string& query, const std::string& name);

}  // namespace qv::fakes
