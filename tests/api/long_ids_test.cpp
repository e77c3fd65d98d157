// Ids no file system could take as a name (over 255 bytes) on every route that reads one from the
// path, the query or the body: each such id names nothing, so the route answers as it does for an
// unknown id of ordinary length (or 404), never with a server error; a new branch name that long is
// refused with 400.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/app_harness.hpp"

namespace qv {
namespace {

using test::AppHarness;
using test::HttpResult;

struct RouteCase {
    const char* method;
    std::string target;  // "{id}" stands for the id under test
    json body;           // "{id}" as a value stands for it too
};

std::string with_id(std::string text, const std::string& id) {
    for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}", at + id.size()))
        text.replace(at, 4, id);
    return text;
}

json body_with_id(const json& body, const std::string& id) {
    json out = body;
    for (auto& [key, value] : out.items())
        if (value == "{id}") value = id;
    return out;
}

class LongIds : public ::testing::Test {
protected:
    AppHarness h;
    std::string session = [this] {
        const HttpResult r = h.post("/sessions", {{"title", "Bridge"}, {"topic", "Build it?"}, {"goal", "Decide"}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json.value("id", "");
    }();

    HttpResult call(const RouteCase& c, const std::string& id) {
        const std::string target = with_id(c.target, id);
        if (std::string_view(c.method) == "GET") return h.get(target);
        if (std::string_view(c.method) == "DELETE") return h.del(target);
        return h.request(c.method, target, dump_compact(body_with_id(c.body, id)), {{"Content-Type", "application/json"}});
    }
};

TEST_F(LongIds, NameNothingOnEveryRoute) {
    const std::string s = "/sessions/" + session;
    const json brief = {{"title", "T"}, {"topic", "Q?"}, {"goal", "G"}};
    const std::vector<RouteCase> routes = {
        {"GET", "/sessions/{id}", nullptr},
        {"PUT", "/sessions/{id}", brief},
        {"DELETE", "/sessions/{id}", nullptr},
        {"GET", "/sessions/{id}/delete-preview", nullptr},
        {"POST", "/sessions/{id}/duplicate", json::object()},
        {"GET", "/sessions/{id}/phase1", nullptr},
        {"GET", "/sessions/{id}/streams", nullptr},
        {"GET", "/sessions/{id}/lock", nullptr},
        {"POST", "/sessions/{id}/run", json::object()},
        {"GET", "/sessions/{id}/run/status", nullptr},
        {"POST", "/sessions/{id}/stop", json::object()},
        {"POST", "/sessions/{id}/interrupt", {{"content", "Weigh the costs."}}},
        {"GET", "/sessions/{id}/interrupts", nullptr},
        {"GET", "/sessions/{id}/stream-tree", nullptr},
        {"POST", "/sessions/{id}/branch", {{"parent_stream_id", "main"}}},
        {"POST", "/sessions/{id}/followup", {{"note", "More."}}},
        {"GET", s + "/streams/{id}/rounds", nullptr},
        {"GET", s + "/streams/{id}/consensus", nullptr},
        {"GET", s + "/streams/{id}/shorttails", nullptr},
        {"GET", s + "/streams/{id}/result", nullptr},
        {"GET", s + "/interrupts?stream_id={id}", nullptr},
        {"POST", s + "/interrupt", {{"content", "Weigh the costs."}, {"stream_id", "{id}"}}},
        {"POST", s + "/branch", {{"parent_stream_id", "{id}"}}},
        {"POST", s + "/run", {{"stream_id", "{id}"}}},
    };
    const std::string unknown = "no-such-id";
    for (const std::string& id : {std::string(256, 'a'), std::string(300, 'b'), std::string(5000, 'c')}) {
        for (const RouteCase& c : routes) {
            const std::string label = std::string(c.method) + " " + c.target + " with " + std::to_string(id.size());
            const HttpResult long_answer = call(c, id);
            const HttpResult short_answer = call(c, unknown);
            EXPECT_LT(long_answer.status, 500) << label << ": " << long_answer.body.substr(0, 300);
            // Some routes accept an unknown stream of ordinary length (an interrupt for a stream to come);
            // one that long can never exist, so it may be refused outright.
            if (long_answer.status != 404) {
                EXPECT_EQ(long_answer.status, short_answer.status) << label << ": " << long_answer.body.substr(0, 300);
            }
        }
    }
    // The ids that name sessions answer 404 outright.
    for (const std::string& target : std::vector<std::string>{"/sessions/{id}", "/sessions/{id}/delete-preview",
                                                              s + "/streams/{id}/result"}) {
        EXPECT_EQ(h.get(with_id(target, std::string(300, 'x'))).status, 404) << target;
    }
    EXPECT_EQ(h.post(with_id(std::string("/sessions/{id}/run"), std::string(300, 'x'))).status, 404);
    // The session itself is untouched and still answers.
    EXPECT_EQ(h.get(s).status, 200);
}

TEST_F(LongIds, ABranchNameTooLongForAFolderIsRefused) {
    const HttpResult r = h.post("/sessions/" + session + "/branch",
                                {{"parent_stream_id", "main"}, {"name", std::string(300, 'n')}});
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_EQ(r.json.value("detail", "").rfind("Invalid branch name", 0), 0u) << r.body.substr(0, 300);
}

}  // namespace
}  // namespace qv
