// The personality and reframe routes over real sockets: a whole debate whose profile the runner
// caches, the route's cache and refresh, the reframe request's refusals, and a privacy-mode session
// whose reader question is pseudonymised and whose leaking result the gate stops.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "backend/api/orchestrator_runner.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/util/keychain.hpp"
#include "tests/fakes/panel_responder.hpp"
#include "tests/fakes/pseudonymizer_fake.hpp"
#include "tests/fakes/word_encoder.hpp"
#include "tests/support/debate_rig.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

using fakes::VendorScript;
using test::HttpResult;

bool is_judge(const fakes::VendorRequest& request) { return request.user.starts_with("Panel members and excerpts:"); }

std::size_t judge_requests(const fakes::AnthropicFake& fake) {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += is_judge(r) ? 1 : 0;
    return n;
}

class PersonalityRoute : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_retry_wait_scale(0.0);
        fakes::use_word_encoder();
    }
    test::DebateRig rig;
    test::AppHarness h{test::with_user_settings(std::string(test::RIG_PANEL_YAML) + "consensus:\n  max_rounds: 1\n")};
};

TEST_F(PersonalityRoute, TheRunnerCachesTheProfileAndRefreshCostsOneJudgeRequest) {
    rig.anthropic.set_responder([this](const fakes::VendorRequest& request) {
        if (is_judge(request))
            return std::optional(VendorScript::answer_json(
                {{"Skeptic", {{"strictness", {{"score", 81}, {"evidence", "Cite it."}}},
                              {"conciliatoriness", {{"score", 12}, {"evidence", "No."}}}}}}));
        return std::optional(fakes::vendor_script(rig.panel.respond(request.system, request.user)));
    });
    const HttpResult created =
        h.post("/sessions", {{"title", "Bridge"}, {"topic", "Should the city build the bridge?"}, {"goal", "Decide"}});
    const std::string id = created.json["id"];
    const std::string route = "/sessions/" + id + "/insights/personalities";
    EXPECT_EQ(h.get(route).status, 400);  // not concluded, nothing cached

    ASSERT_EQ(h.post("/sessions/" + id + "/run").json["started"], true);
    h.await_on_loop([&] { return h.app().state().runner->wait_finished(id, "main"); });
    ASSERT_EQ(h.get("/sessions/" + id + "/run/status").json["session_status"], "concluded");
    ASSERT_TRUE(h.app().state().store->load_personality_profile(id, "main").has_value());
    EXPECT_EQ(judge_requests(rig.anthropic), 1u);

    const HttpResult cached = h.get(route);
    ASSERT_EQ(cached.status, 200) << cached.body;
    ASSERT_EQ(cached.json["members"].size(), 3u);
    EXPECT_EQ(cached.json["members"][0]["name"], "Strategist");
    const json skeptic = cached.json["members"][2];
    EXPECT_EQ(skeptic["strictness"]["label"], "strict");
    EXPECT_EQ(skeptic["conciliatoriness"]["label"], "rigid");
    EXPECT_EQ(judge_requests(rig.anthropic), 1u);

    const HttpResult refreshed = h.get(route + "?refresh=true");
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_EQ(judge_requests(rig.anthropic), 2u);
    EXPECT_NE(refreshed.json["generated_at"], nullptr);
    EXPECT_EQ(h.get("/sessions/01J00000000000000000000000/insights/personalities").status, 404);
}

constexpr const char* ORIGINAL = "Anna Roth";

class ReframeRoute : public ::testing::Test {
protected:
    void SetUp() override {
        test::use_keys({"anthropic", "mistral"});
        qv::set_env("QUORVANE_ANTHROPIC_BASE_URL", anthropic.base_url());
        qv::set_env("QUORVANE_MISTRAL_BASE_URL", pseudonymizer.base_url());
        pseudonymizer.seed(ORIGINAL, "PERSON");
        anthropic.set_default(VendorScript::answer("Kurz: Brücke B."));
    }
    void TearDown() override { set_system_keychain(nullptr); }

    // A concluded session with a stored result.
    std::string concluded(json body, const json& output) {
        const HttpResult r = h.post("/sessions", body);
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string id = r.json["id"];
        Persistence& store = *h.app().state().store;
        store.write_result(id, "main", json{{"exit_reason", "consensus"}, {"output", output}});
        store.update_session(id, json{{"status", "concluded"}});
        return id;
    }
    std::string detail(const HttpResult& r) { return r.json.is_object() ? r.json.value("detail", "") : r.body; }

    fakes::AnthropicFake anthropic;
    fakes::PseudonymizerFake pseudonymizer;
    test::AppHarness h;
};

TEST_F(ReframeRoute, RequestsAreCheckedBeforeAnythingIsSent) {
    const std::string id = concluded({{"title", "t"}, {"topic", "Bridge"}, {"goal", "Decide"}},
                                     {{"recommendation", "Build B."}, {"confidence", 0.8}});
    const std::string route = "/sessions/" + id + "/streams/main/reframe";
    const struct {
        json body;
        int status;
        std::string detail;
    } cases[] = {
        {{{"style", "poem"}}, 422,
         "style must be one of ['bullets', 'custom', 'explain_jargon', 'simple', 'translate']; got 'poem'"},
        {{{"style", "translate"}, {"target_language", " FR "}}, 422, "target_language must be one of ['de', 'en']; got 'fr'"},
        {{{"style", "translate"}}, 422, "target_language is required when style == 'translate'"},
        {{{"style", "custom"}, {"user_prompt", "   "}}, 422, "user_prompt is required when style == 'custom'"},
        {{{"style", "custom"}, {"user_prompt", std::string(2001, 'q')}}, 422,
         "user_prompt is 2001 chars; max is 2000. Ask a single question; for pasted documents, attach them via the "
         "Docs panel so they join the full retrieval pipeline."},
    };
    for (const auto& c : cases) {
        const HttpResult r = h.post(route, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(detail(r), c.detail);
    }
    EXPECT_EQ(h.post("/sessions/" + id + "/streams/other/reframe", {{"style", "simple"}}).status, 404);
    EXPECT_EQ(anthropic.request_count(), 0u);

    const HttpResult ok = h.post(route, {{"style", " translate "}, {"target_language", "DE"}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json, (json{{"text", "Kurz: Brücke B."}, {"style", "translate"}, {"target_language", "de"},
                             {"model_name", "claude-sonnet-4-6"}}));
    anthropic.push(VendorScript::truncated("Kurz"));
    const HttpResult cut = h.post(route, {{"style", "simple"}});
    EXPECT_EQ(cut.status, 502);
    EXPECT_TRUE(detail(cut).starts_with("Reframe truncated at max_tokens=20000")) << detail(cut);
}

TEST_F(ReframeRoute, APrivacyModeQuestionIsPseudonymisedAndALeakingResultIsStopped) {
    const json body = {{"title", "t"}, {"topic", "Fall PERSON_01"}, {"goal", "Decide"}, {"mandatsmodus", true},
                       {"privacy_mapping", {{"entities", {{ORIGINAL, "PERSON_01"}}}}}};
    const std::string id = concluded(body, {{"recommendation", "PERSON_01 should sign."}});
    // Without an Anthropic key the question goes nowhere, not even to the pseudonymiser.
    test::use_keys({"mistral"});
    const HttpResult no_key =
        h.post("/sessions/" + id + "/streams/main/reframe", {{"style", "custom"}, {"user_prompt", "Was muss Anna Roth tun?"}});
    EXPECT_EQ(no_key.status, 502);
    EXPECT_TRUE(pseudonymizer.texts().empty());
    test::use_keys({"anthropic", "mistral"});

    const HttpResult answered =
        h.post("/sessions/" + id + "/streams/main/reframe", {{"style", "custom"}, {"user_prompt", "Was muss Anna Roth tun?"}});
    ASSERT_EQ(answered.status, 200) << answered.body;
    const auto sent = anthropic.last_request();
    EXPECT_NE(sent.system.find("The reader's question is:\n\nWas muss PERSON_01 tun?"), std::string::npos) << sent.system;
    EXPECT_NE(sent.system.find("MANDATSMODUS PROTOCOL"), std::string::npos);
    EXPECT_EQ(sent.body_text.find(ORIGINAL), std::string::npos);

    const std::string leaking = concluded(body, {{"recommendation", "Anna Roth should sign."}});
    const HttpResult stopped = h.post("/sessions/" + leaking + "/streams/main/reframe", {{"style", "simple"}});
    EXPECT_EQ(stopped.status, 409);
    EXPECT_NE(detail(stopped).find("real_name"), std::string::npos) << detail(stopped);
    EXPECT_EQ(detail(stopped).find(ORIGINAL), std::string::npos);
    EXPECT_EQ(anthropic.request_count(), 1u);
}

}  // namespace
}  // namespace qv
