// A loopback fake of Pushover's messages endpoint (POST /1/messages.json): reads the form as the
// service does, refuses what the service refuses (a wrong application token or user key, fields over
// the service's limits, text that is not UTF-8) with 400 {"status":0,"errors":[...]}, answers
// {"status":1,...} otherwise, and records every form it received.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.hpp"

namespace qv::fakes {

class PushoverMessagesFake {
public:
    // The form of one message request, decoded.
    using Form = std::map<std::string, std::string>;

    PushoverMessagesFake();

    // "http://127.0.0.1:<port>": what the Pushover base URL is pointed at.
    std::string base_url() const { return server_.base_url(); }

    // The only token and user key accepted (anything else gets the service's 400).
    void expect_credentials(std::string token, std::string user);
    // Queues a reply (an error status, a hang) used for the next request after the checks pass.
    void push(FakeReply reply);

    // Every form received, refused ones included, in order.
    std::vector<Form> forms() const;
    // How many messages passed the service's checks.
    std::size_t accepted() const;
    // Raw requests as received.
    std::vector<FakeRequest> requests() const { return server_.requests(); }
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return server_.wait_for_requests(count, timeout);
    }

    // The form of a application/x-www-form-urlencoded body.
    static Form decode_form(const std::string& body);

private:
    FakeReply answer(const FakeRequest& request);

    mutable std::mutex mutex_;
    std::optional<std::string> token_;
    std::optional<std::string> user_;
    std::deque<FakeReply> queue_;
    std::vector<Form> forms_;
    std::size_t accepted_ = 0;
    FakeServer server_;  // last: its thread stops before the state above goes away
};

}  // namespace qv::fakes
