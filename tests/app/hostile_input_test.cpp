// Every HTTP route of the application, taken from the router itself so that a new route is covered the
// day it is added, is called with hostile path parameters, bodies, query strings and headers. No
// answer may be a server error (the deliberate 503 "not available yet" answers aside) and the server
// must still answer afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backend/main.hpp"
#include "tests/support/app_harness.hpp"

namespace qv {
namespace {

using test::AppHarness;

// Values for path parameters: unknown, traversal, encoded separators and NULs, over-long, broken
// percent escapes, invalid UTF-8 once decoded, non-ASCII.
const std::vector<std::string> HOSTILE_SEGMENTS = {
    "does-not-exist", "..",  "%2e%2e", "a%2Fb", "%00",  "%ff%fe", std::string(600, 'x'),
    "%",              "%zz", "%F0%9F%92%A5",     "-1",   "null",
};

// Bodies for routes that read one: empty, JSON of every wrong shape, truncated, deeply nested, huge
// numbers, invalid UTF-8, and objects whose usual keys all have the wrong type.
std::vector<std::string> hostile_bodies() {
    std::vector<std::string> bodies = {
        "",
        "null",
        "[]",
        "\"text\"",
        "42",
        "{",
        "{\"topic\":",
        "\xff\xfe{}",
        std::string(200, '[') + std::string(200, ']'),
        "{\"a\":1e999999}",
        R"({"title":5,"topic":[],"goal":{},"constraints":7,"panel":"x","models":{"a":1},"stream_id":"../x",)"
        R"("text":null,"key":12,"value":[],"settings":[],"instruction":{},"name":["a"],"mode":-1,)"
        R"("max_rounds":"ten","max_rounds_override":1e300,"custom_models":"gpt","enabled":"yes"})",
        R"({"title":"\u0000\ud800","topic":"a","goal":"b","stream_id":"%2e%2e%2fetc","instruction":"x"})",
    };
    return bodies;
}

// Query strings with the common parameter names set to garbage.
const std::vector<std::string> HOSTILE_QUERIES = {
    "?limit=-1&offset=abc&stream_id=..%2f..&page=1e9",
    "?provider=%00&mode=%ff&n=99999999999999999999",
    "?q=" + std::string(5000, 'q'),
};

// The path with every {parameter} replaced by `value`; a session parameter can be given its own.
std::string fill(const std::string& pattern, const std::string& value, const std::string& session_value) {
    std::string out;
    std::size_t at = 0;
    while (at < pattern.size()) {
        const auto open = pattern.find('{', at);
        if (open == std::string::npos) {
            out += pattern.substr(at);
            break;
        }
        const auto close = pattern.find('}', open);
        out += pattern.substr(at, open - at);
        const std::string name = pattern.substr(open + 1, close - open - 1);
        out += name == "session_id" ? session_value : value;
        at = close + 1;
    }
    return out;
}

bool has_body(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

class HostileInput : public ::testing::Test {
protected:
    // Records a server error answer (a 503 is a deliberate refusal and passes).
    void check(const std::string& method, const std::string& target, const std::string& body,
               const test::HttpResult& result) {
        if (result.status >= 500 && result.status != 503)
            failures_.push_back(std::to_string(result.status) + " " + method + " " + target.substr(0, 200) +
                                " body=" + body.substr(0, 80) + " -> " + result.body.substr(0, 200));
        if (result.status == 0) failures_.push_back("no answer: " + method + " " + target.substr(0, 200));
    }

    std::vector<std::string> failures_;
};

TEST_F(HostileInput, NoRouteAnswersWithAServerError) {
    AppHarness app;
    const auto created = app.post("/sessions", {{"title", "Probe"}, {"topic", "Is it safe?"}, {"goal", "Find out"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string session = created.json["id"];

    // Destructive routes go last so the others still find the session.
    auto routes = app.on_loop([&] { return app.app().router().routes(); });
    ASSERT_FALSE(routes.empty());
    std::stable_partition(routes.begin(), routes.end(), [](const auto& r) { return r.first != "DELETE"; });

    const auto bodies = hostile_bodies();
    const auto headers = app.with_token({{"Content-Type", "application/json"}});
    for (const auto& [method, pattern] : routes) {
        // Hostile parameters with a harmless body.
        for (const auto& value : HOSTILE_SEGMENTS) {
            for (const std::string& session_value : {value, session}) {
                const std::string target = fill(pattern, value, session_value);
                const std::string body = has_body(method) ? "{}" : "";
                check(method, target, body, app.request(method, target, body, headers));
            }
        }
        // Hostile bodies and queries on the real session.
        const std::string target = fill(pattern, "does-not-exist", session);
        if (has_body(method))
            for (const auto& body : bodies) check(method, target, body, app.request(method, target, body, headers));
        for (const auto& query : HOSTILE_QUERIES)
            check(method, target + query, "", app.request(method, target + query, has_body(method) ? "{}" : "", headers));
        // A body in the wrong media type, and one from a LAN caller without a token.
        if (has_body(method)) {
            check(method, target, "<xml/>",
                  app.request(method, target, "<xml/>", app.with_token({{"Content-Type", "text/xml"}})));
            check(method, target, "{}", app.request(method, target, "{}", AppHarness::lan()));
        }
    }

    EXPECT_TRUE(failures_.empty()) << failures_.size() << " server errors, the first:\n"
                                   << [&] {
                                          std::string text;
                                          for (std::size_t i = 0; i < failures_.size() && i < 20; ++i)
                                              text += failures_[i] + "\n";
                                          return text;
                                      }();
    EXPECT_EQ(app.get("/health").status, 200);
}

}  // namespace
}  // namespace qv
