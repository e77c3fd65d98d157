// Push notifications from whole debates through the application: the scripted panel behind the
// vendor fakes, the Pushover messages fake behind the service URL and both credentials stored. A run
// that concludes, retries a turn, pauses for clarification or fails in Phase 1 sends its message;
// a failing or silent Pushover leaves the run as it was.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "backend/api/orchestrator_runner.hpp"
#include "backend/notifications/pushover.hpp"
#include "backend/panel/retry_wait.hpp"
#include "tests/fakes/pushover_fake.hpp"
#include "tests/fakes/word_encoder.hpp"
#include "tests/support/debate_rig.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::HttpResult;

const std::string TWO_ROUNDS = R"(consensus:
  max_rounds: 2
  threshold: 1.0
  saturation_window: 0
)";

// Adds the two-round consensus settings to the rig's panel YAML. Asking for the pause needs that
// YAML to hold the exact text "clarification_pause_enabled: false": otherwise find returns npos
// and replace throws std::out_of_range.
std::string settings(bool clarification_pause) {
    std::string panel = test::RIG_PANEL_YAML;
    if (clarification_pause) {
        const std::string off = "clarification_pause_enabled: false";
        panel.replace(panel.find(off), off.size(), "clarification_pause_enabled: true");
    }
    return panel + TWO_ROUNDS;
}

// The parameter picks the Pushover fake's behaviour: false answers normally, true fails every
// request. The scripted panel and the debate's outcome stay the same in both cases.
class PushoverDebate : public ::testing::TestWithParam<bool> {
protected:
    // Retry waits are scaled to zero so retried turns do not sleep, and the word encoder scores
    // consensus for the whole suite.
    static void SetUpTestSuite() {
        set_retry_wait_scale(0.0);
        fakes::use_word_encoder();
    }
    // Points the notifier at the fake through the service URL variable and stores keys for both
    // vendors and both Pushover credentials. The fake then checks that each request carries the
    // values use_keys stored under the two Pushover names.
    PushoverDebate() {
        qv::set_env("QUORVANE_PUSHOVER_BASE_URL", pushover.base_url());
        test::use_keys({"anthropic", "openai", "pushover_token", "pushover_user"});
        pushover.expect_credentials("test-key-pushover_token", "test-key-pushover_user");
    }
    // A timeout shortened by the failing case must not carry over to the tests after it.
    ~PushoverDebate() override { notifications::set_send_timeout(std::nullopt); }

    // Runs a session to the end of its task and returns its id.
    std::string run_session(test::AppHarness& h) {
        // Uses EXPECT rather than ASSERT because this helper returns a value. It then blocks on
        // the app's loop until the runner reports the main stream finished.
        const HttpResult created = h.post(
            "/sessions", {{"title", "Bridge"}, {"topic", "Should the city build the bridge?"}, {"goal", "Decide"}});
        EXPECT_EQ(created.status, 200) << created.body;
        const std::string id = created.json["id"];
        EXPECT_EQ(h.post("/sessions/" + id + "/run").json["started"], true);
        h.await_on_loop([&] { return h.app().state().runner->wait_finished(id, "main"); });
        return id;
    }
    std::string status(test::AppHarness& h, const std::string& id) {
        return h.get("/sessions/" + id + "/run/status").json.value("session_status", "");
    }
    // Each kind of notification is told apart by the symbol its title starts with.
    std::vector<fakes::PushoverMessagesFake::Form> forms_titled(std::string_view symbol) {
        std::vector<fakes::PushoverMessagesFake::Form> out;
        for (auto& form : pushover.forms())
            if (form["title"].starts_with(symbol)) out.push_back(form);
        return out;
    }

    fakes::PushoverMessagesFake pushover;
    test::DebateRig rig;
};

// With the parameter true, every Pushover request fails (first a 500, then silence): the run must end
// the same way.
TEST_P(PushoverDebate, ARetriedTurnAndTheConclusionAreAnnounced) {
    // Queues one 500 and two hangs. The 200 ms send timeout cuts each hang short, so the run
    // cannot wait on the fake.
    if (GetParam()) {
        notifications::set_send_timeout(200ms);
        pushover.push(fakes::FakeReply::json(500, R"({"status":0})"));
        pushover.push(fakes::FakeReply::hang());
        pushover.push(fakes::FakeReply::hang());
    }
    // The Skeptic's first round fails twice as unreadable JSON: one turn retry, then it speaks.
    fakes::SeatScript skeptic;
    skeptic.turn = [](int round) {
        fakes::TurnScript t;
        if (round == 1) {
            t.failure = fakes::Failure::bad_json;
            t.failing_attempts = 2;
        }
        return t;
    };
    rig.panel.set_seat("Skeptic", skeptic);
    test::AppHarness h{test::with_user_settings(settings(false))};
    const std::string id = run_session(h);
    EXPECT_EQ(status(h, id), "concluded");
    // With Pushover down, only the run's outcome is checked; the fake's forms are not inspected.
    if (GetParam()) return;

    // The warning sign with its variation selector marks a retried turn. Two failing attempts give
    // exactly one such message, at low priority.
    const auto retried = forms_titled("\u26A0\uFE0F ");
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0].at("title"), "\u26A0\uFE0F Should the city build the bridge?");
    EXPECT_TRUE(retried[0].at("message").starts_with("Retrying Skeptic (attempt 1/")) << retried[0].at("message");
    EXPECT_EQ(retried[0].at("priority"), "-1");
    const auto ended = forms_titled("\u2705 ");
    ASSERT_EQ(ended.size(), 1u);
    // The conclusion message closes with a parenthesised percentage.
    EXPECT_TRUE(ended[0].at("message").ends_with("%)")) << ended[0].at("message");
    EXPECT_TRUE(ended[0].at("url").ends_with("/m/sessions/" + id));
    // Exactly two messages reached the fake: the retry and the conclusion.
    EXPECT_EQ(pushover.accepted(), 2u);
}

INSTANTIATE_TEST_SUITE_P(PushoverUpOrDown, PushoverDebate, ::testing::Bool());

class PushoverPause : public PushoverDebate {};

// Both seats ask the same seven questions, and the pause message numbers only the first five: a
// fifth entry is present and no sixth.
TEST_F(PushoverPause, AClarificationPauseListsFiveOfSevenQuestionsAndAPhase1FailureIsAFailure) {
    fakes::SeatScript asking;
    for (const char* q : {"Which budget ceiling applies?", "Which river crossing location?", "What traffic forecast?",
                          "Which construction timeline?", "Whose maintenance obligations?", "Which toll policy?",
                          "What environmental permits exist?"})
        asking.position.questions.push_back(q);
    rig.panel.set_seat("Strategist", asking);
    rig.panel.set_seat("Skeptic", asking);
    {
        // Scoped so this app is torn down before the second one starts on settings without the
        // pause.
        test::AppHarness h{test::with_user_settings(settings(true))};
        const std::string id = run_session(h);
        EXPECT_EQ(status(h, id), "clarification_pause");
    }
    const auto paused = forms_titled("\u23F8\uFE0F ");
    ASSERT_EQ(paused.size(), 1u);
    const std::string& message = paused[0].at("message");
    EXPECT_TRUE(message.starts_with("Panel paused — clarification needed:\n\n1. ")) << message;
    EXPECT_NE(message.find("\n5. "), std::string::npos) << message;
    EXPECT_EQ(message.find("\n6. "), std::string::npos) << message;
    EXPECT_EQ(paused[0].at("priority"), "1");
    EXPECT_EQ(paused[0].at("retry"), "60");
    EXPECT_EQ(paused[0].at("expire"), "3600");
    EXPECT_EQ(paused[0].at("url_title"), "Answer & resume");

    fakes::SeatScript refused;
    // A rejected key on the Strategist's position blocks Phase 1. That sends one failure message
    // and no conclusion message, even though the Skeptic's script is the default.
    refused.position.failure = fakes::Failure::reject_key;
    rig.panel.set_seat("Strategist", refused);
    rig.panel.set_seat("Skeptic", fakes::SeatScript{});
    test::AppHarness h{test::with_user_settings(settings(false))};
    const std::string id = run_session(h);
    EXPECT_EQ(status(h, id), "phase1_blocked");
    const auto failed = forms_titled("\u274C ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].at("message").starts_with("Session failed: ")) << failed[0].at("message");
    EXPECT_TRUE(forms_titled("\u2705 ").empty());
}

}  // namespace
}  // namespace qv
