// The answers of the read and write routes after a whole debate, checked against the schemas the API
// description gives them: a field renamed, dropped or retyped on either side fails here before the page's
// generated types go stale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/api/api_description.hpp"
#include "backend/panel/retry_wait.hpp"
#include "tests/fakes/word_encoder.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/debate_rig.hpp"

namespace qv {
namespace {

using test::AppHarness;

const std::string USER_SETTINGS = std::string(test::RIG_PANEL_YAML) + R"(consensus:
  max_rounds: 2
  threshold: 1.0
  saturation_window: 0
)";

// The JSON Schema keywords the description uses: $ref, type (one or a list), enum, oneOf, properties,
// required, items and additionalProperties (false or a schema). Appends one line per mismatch.
void check(const json& schema, const json& value, const std::string& where, std::vector<std::string>& problems) {
    const json& doc = api_description();
    if (schema.contains("$ref")) {
        check(doc.at(json::json_pointer(schema["$ref"].get<std::string>().substr(1))), value, where, problems);
        return;
    }
    if (schema.contains("oneOf")) {
        for (const json& option : schema["oneOf"]) {
            std::vector<std::string> inner;
            check(option, value, where, inner);
            if (inner.empty()) return;
        }
        problems.push_back(where + ": matches no oneOf option: " + value.dump().substr(0, 80));
        return;
    }
    if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end()) {
        problems.push_back(where + ": not one of the enum values: " + value.dump().substr(0, 80));
        return;
    }
    if (schema.contains("type")) {
        const auto is = [&](const std::string& type) {
            if (type == "string") return value.is_string();
            if (type == "integer") return value.is_number_integer() || value.is_number_unsigned();
            if (type == "number") return value.is_number();
            if (type == "boolean") return value.is_boolean();
            if (type == "null") return value.is_null();
            if (type == "array") return value.is_array();
            if (type == "object") return value.is_object();
            return false;
        };
        const json types = schema["type"].is_array() ? schema["type"] : json::array({schema["type"]});
        if (std::none_of(types.begin(), types.end(), [&](const json& t) { return is(t.get<std::string>()); })) {
            problems.push_back(where + ": expected " + schema["type"].dump() + ", got " + value.dump().substr(0, 80));
            return;
        }
    }
    if (value.is_array() && schema.contains("items"))
        for (std::size_t i = 0; i < value.size(); ++i) check(schema["items"], value[i], where + "/" + std::to_string(i), problems);
    if (!value.is_object()) return;
    for (const json& key : schema.value("required", json::array()))
        if (!value.contains(key.get<std::string>())) problems.push_back(where + ": missing required " + key.get<std::string>());
    const json properties = schema.value("properties", json::object());
    for (const auto& [key, item] : value.items()) {
        if (properties.contains(key)) {
            check(properties[key], item, where + "/" + key, problems);
        } else if (schema.contains("additionalProperties")) {
            const json& extra = schema["additionalProperties"];
            if (extra.is_boolean() && !extra.get<bool>()) problems.push_back(where + ": undescribed key " + key);
            else if (extra.is_object()) check(extra, item, where + "/" + key, problems);
        }
    }
}

// The success answer's JSON schema of one described route.
json answer_schema(const std::string& method, const std::string& path) {
    const json& op = api_description().at("paths").at(path).at(method);
    for (const auto& [status, response] : op.at("responses").items())
        if (status.starts_with("2")) return response.at("content").at("application/json").at("schema");
    throw std::runtime_error("no success answer for " + method + " " + path);
}

// One line per way `value` strays from the success answer described for `method` `path`.
void expect_described(const std::string& method, const std::string& path, const json& value) {
    std::vector<std::string> problems;
    check(answer_schema(method, path), value, method + " " + path, problems);
    std::string text;
    for (const auto& p : problems) text += "\n  " + p;
    EXPECT_TRUE(problems.empty()) << text;
}

// Runs a whole debate with one instruction in it; returns the session id.
std::string debate(AppHarness& h) {
    const auto created = h.post("/sessions", {{"title", "Bridge"}, {"topic", "Should the city build the bridge?"}, {"goal", "Decide"}});
    EXPECT_EQ(created.status, 200) << created.body;
    const std::string id = created.json["id"];
    auto phase = h.websocket("/ws/" + id + "/phase");
    EXPECT_EQ(h.post("/sessions/" + id + "/run").status, 200);
    EXPECT_EQ(h.post("/sessions/" + id + "/interrupt", {{"content", "Weigh the maintenance costs."}}).status, 200);
    for (;;) {
        const auto text = phase->read_text(std::chrono::seconds(30));
        if (!text) {
            ADD_FAILURE() << "the run went silent";
            break;
        }
        const json event = json::parse(*text);
        if (!event.contains("kind") && event.value("status", "") == "concluded") break;
    }
    return id;
}

class ApiAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_retry_wait_scale(0.0);
        fakes::use_word_encoder();
    }
    test::DebateRig rig;
    AppHarness h{test::with_user_settings(USER_SETTINGS)};
};

TEST_F(ApiAnswers, ReadRoutesAnswerAsDescribedAfterADebate) {
    const std::string id = debate(h);
    ASSERT_FALSE(HasFailure());

    struct Call {
        std::string path;    // as described
        std::string target;  // as called
    };
    const std::string s = "/sessions/" + id;
    const std::vector<Call> calls = {
        {"/sessions", "/sessions"},
        {"/sessions/{session_id}", s},
        {"/sessions/cost-preview", "/sessions/cost-preview"},
        {"/sessions/{session_id}/delete-preview", s + "/delete-preview"},
        {"/sessions/search", "/sessions/search?q=the"},
        {"/sessions/{session_id}/phase1", s + "/phase1"},
        {"/sessions/{session_id}/streams", s + "/streams"},
        {"/sessions/{session_id}/stream-tree", s + "/stream-tree"},
        {"/sessions/{session_id}/streams/{stream_id}/rounds", s + "/streams/main/rounds"},
        {"/sessions/{session_id}/streams/{stream_id}/consensus", s + "/streams/main/consensus"},
        {"/sessions/{session_id}/streams/{stream_id}/shorttails", s + "/streams/main/shorttails"},
        {"/sessions/{session_id}/streams/{stream_id}/result", s + "/streams/main/result"},
        {"/sessions/{session_id}/run/status", s + "/run/status"},
        {"/sessions/{session_id}/lock", s + "/lock"},
        {"/sessions/{session_id}/interrupts", s + "/interrupts"},
        {"/sessions/{session_id}/documents", s + "/documents"},
        {"/sessions/{session_id}/insights/executive-report", s + "/insights/executive-report"},
        {"/sessions/{session_id}/audit", s + "/audit"},
        {"/settings", "/settings"},
        {"/settings/onboarding-status", "/settings/onboarding-status"},
        {"/settings/keys", "/settings/keys"},
        {"/settings/help", "/settings/help"},
        {"/settings/help/{provider}", "/settings/help/anthropic"},
        {"/settings/catalog", "/settings/catalog"},
        {"/presets/domains", "/presets/domains"},
        {"/presets/roles", "/presets/roles"},
        {"/presets/roles/by-category", "/presets/roles/by-category"},
        {"/presets/roles/{preset_id}", "/presets/roles/" + h.get("/presets/roles").json.at(0)["id"].get<std::string>()},
        {"/presets/directives", "/presets/directives"},
        {"/presets/directives/by-category", "/presets/directives/by-category"},
        {"/presets/directives/{preset_id}",
         "/presets/directives/" + h.get("/presets/directives").json.at(0)["id"].get<std::string>()},
        {"/pricing/estimate", "/pricing/estimate?pages=3"},
        {"/pricing/estimate-scenario", "/pricing/estimate-scenario?panel_size=4&rounds=5&mandatsmodus=true"},
        {"/pricing/estimate-session/{session_id}", "/pricing/estimate-session/" + id},
        {"/pricing/catalog", "/pricing/catalog"},
        {"/health", "/health"},
        {"/version", "/version"},
    };
    for (const auto& c : calls) {
        const auto answer = h.get(c.target);
        ASSERT_EQ(answer.status, 200) << c.target << ": " << answer.body;
        expect_described("get", c.path, answer.json);
    }
    // The search found something to check, and the checker itself sees a wrong answer.
    EXPECT_FALSE(h.get("/sessions/search?q=the").json.empty());
    std::vector<std::string> control;
    check(answer_schema("get", "/sessions/{session_id}"), json{{"id", 1}, {"title", "T"}}, "control", control);
    EXPECT_EQ(control.size(), 6u) << "id is no text; topic, goal, status, created_at, updated_at are missing";
}

TEST_F(ApiAnswers, WriteRoutesAnswerAsDescribedAfterADebate) {
    const std::string id = debate(h);
    ASSERT_FALSE(HasFailure());
    const std::string s = "/sessions/" + id;
    const std::string first_turn = h.get(s + "/streams/main/rounds").json["messages"]["1"].at(0)["id"];
    const json consensus = h.get("/settings").json["consensus"];

    struct Call {
        std::string method;  // as described: post, put or patch
        std::string path;    // as described
        std::string target;  // as called
        json body;
    };
    // Each route with a body it accepts; the debate's rig answers the model calls, and the key routes
    // are only asked about the vendors it fakes.
    const std::vector<Call> calls = {
        {"post", "/sessions", "/sessions", {{"title", "Ferry"}, {"topic", "A second ferry?"}, {"goal", "Decide"}}},
        {"post", "/sessions/{session_id}/duplicate", s + "/duplicate", json::object()},
        {"put", "/sessions/{session_id}", s, {{"title", "Bridge, revisited"}}},
        {"post", "/sessions/{session_id}/interrupt", s + "/interrupt", {{"kind", "instruction"}, {"target", "all"}, {"content", "Mind the tides."}}},
        {"post", "/sessions/{session_id}/stop", s + "/stop", {{"stream_id", "main"}}},
        {"post", "/sessions/{session_id}/branch", s + "/branch",
         {{"parent_stream_id", "main"}, {"branch_point_message_id", first_turn}, {"branch_instruction", "Assume no subsidy."},
          {"start_now", false}}},
        {"post", "/sessions/{session_id}/followup", s + "/followup", {{"note", "What about the ferry?"}, {"parent_stream_id", "main"}, {"start_now", false}}},
        {"put", "/settings", "/settings", {{"consensus", consensus}}},
        {"put", "/settings/keys/{provider}", "/settings/keys/anthropic", {{"value", "sk-ant-test"}}},
        {"post", "/settings/keys/{provider}/test", "/settings/keys/openai/test", {{"value", "sk-test"}}},
        {"post", "/settings/keys/{provider}/verify", "/settings/keys/anthropic/verify", json::object()},
        {"post", "/presets/roles", "/presets/roles",
         {{"id", "harbour-pilot"}, {"display_name", "Harbour pilot"}, {"category", "Transport"},
          {"short_description", "Knows the tides"}, {"prompt", "You speak for the harbour pilots."}}},
        {"post", "/presets/directives", "/presets/directives",
         {{"id", "cite-tides"}, {"category", "Evidence"}, {"kind", "addon"}, {"label", "Cite tide tables"},
          {"short_description", "Tide tables first"}, {"text", "Cite the tide tables for every claim about timing."}}},
        {"post", "/support/context", "/support/context", json::object()},
    };
    for (const auto& c : calls) {
        const auto answer = c.method == "put" ? h.put(c.target, c.body) : c.method == "patch" ? h.patch(c.target, c.body) : h.post(c.target, c.body);
        ASSERT_EQ(answer.status, 200) << c.method << " " << c.target << ": " << answer.body;
        expect_described(c.method, c.path, answer.json);
    }
}

}  // namespace
}  // namespace qv
