// A loopback fake of Voyage AI's embeddings endpoint (POST /v1/embeddings): answers in the service's
// wire format with deterministic vectors, plays scripted failures first, and records every request.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.hpp"

namespace qv::fakes {

class VoyageFake {
public:
    // One request as the fake read it.
    struct Request {
        std::string authorization;  // the Authorization header as sent
        std::vector<std::string> input;
        std::string model;
        std::string input_type;
    };

    VoyageFake();

    // "http://127.0.0.1:<port>": what the Voyage base URL is pointed at.
    std::string base_url() const { return server_.base_url(); }

    // The vector the fake returns for `text`: a few components derived from its bytes, so tests can
    // tell which text a vector belongs to.
    static std::vector<double> vector_for(const std::string& text);

    // Scripted outcomes, played one per request (in order) before normal answers resume.
    void fail_next(int status, std::string body);        // an error answer, e.g. 529
    void reject_key_next();                                // 401 as the service sends it
    void hang_next();                                      // no answer at all (the client times out)
    void answer_short_next(std::size_t missing);           // a success missing the last vectors

    // When set, any other key gets the service's 401 (before scripted outcomes are used).
    void expect_key(std::string key);

    // Every embeddings request received, in order.
    std::vector<Request> requests() const;

private:
    struct Script {
        enum class Kind { fail, hang, short_answer } kind;
        int status = 0;
        std::string body;
        std::size_t missing = 0;
    };

    FakeReply answer(const FakeRequest& request);

    mutable std::mutex mutex_;
    std::deque<Script> scripts_;
    std::vector<Request> requests_;
    std::optional<std::string> expected_key_;
    FakeServer server_;  // last: its thread must stop before the state above goes away
};

}  // namespace qv::fakes
