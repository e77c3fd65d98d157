// Whole debates through the application: the real runner, orchestrator, model client, NLI judge,
// moderator and summariser, with every vendor base URL pointed at loopback fakes that answer from a
// scripted panel. Sessions are made and runs steered over HTTP; the run is followed on all five live
// channels over the WebSocket endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <map>

#include "backend/panel/retry_wait.hpp"
#include "tests/api/runs_support.hpp"
#include "tests/fakes/panel_responder.hpp"
#include "tests/fakes/scripted_panel.hpp"
#include "tests/fakes/word_encoder.hpp"
#include "tests/support/debate_rig.hpp"

namespace qv {
namespace {

using test::AppHarness;
using test::HttpResult;

// Three seats of two vendors, a moderator, no clarification pause, at most two rounds.
const std::string USER_SETTINGS = std::string(test::RIG_PANEL_YAML) + R"(consensus:
  max_rounds: 2
  threshold: 1.0
  saturation_window: 0
)";

// How long a channel may stay silent before the test gives up (a safety net, never a synchroniser).
constexpr auto SILENCE_LIMIT = std::chrono::seconds(30);

// The five live channels of one session, subscribed before the run starts; every event is kept.
class Channels {
public:
    Channels(AppHarness& h, const std::string& session_id) {
        for (std::string_view channel : ALL_CHANNELS)
            sockets_[std::string(channel)] = h.websocket("/ws/" + session_id + "/" + std::string(channel));
    }
    // Reads the channel until an event satisfies `done` and returns that event.
    json read_until(const std::string& channel, const std::function<bool(const json&)>& done) {
        for (;;) {
            const std::optional<std::string> text = sockets_.at(channel)->read_text(SILENCE_LIMIT);
            if (!text) throw std::runtime_error("channel " + channel + " closed");
            json event = json::parse(*text);
            seen_[channel].push_back(event);
            if (done(event)) return event;
        }
    }
    json read_kind(const std::string& channel, std::string_view kind) {
        return read_until(channel, [kind](const json& e) { return e.value("kind", "") == kind; });
    }
    // Reads the phase channel up to the status `last`; returns every status seen on the way.
    std::vector<std::string> statuses_until(const std::string& last) {
        read_until("phase", [&](const json& e) { return !e.contains("kind") && e.value("status", "") == last; });
        std::vector<std::string> out;
        for (const json& e : seen_["phase"])
            if (!e.contains("kind") && e.contains("status")) out.push_back(e["status"]);
        return out;
    }
    std::vector<json> seen(const std::string& channel, std::string_view kind) {
        std::vector<json> out;
        for (const json& e : seen_[channel])
            if (e.value("kind", "") == kind) out.push_back(e);
        return out;
    }

private:
    std::map<std::string, std::unique_ptr<test::WsClient>> sockets_;
    std::map<std::string, std::vector<json>> seen_;
};

// A point in the panel's calls where the vendor's answer is held back until the test lets it go.
class Gate {
public:
    explicit Gate(fakes::ScriptedPanel& panel, std::function<bool(const fakes::ScriptedCall&)> at) {
        panel.on_call([this, at](const fakes::ScriptedCall& call) {
            if (!at(call)) return;
            bool first = false;
            {
                std::lock_guard lock(mutex_);
                first = !reached_;
                reached_ = true;
            }
            if (!first) return;
            reached_promise_.set_value();
            released_.wait();
        });
    }
    void wait_reached() { reached_promise_.get_future().wait(); }
    void release() {
        if (!released_set_) release_promise_.set_value();
        released_set_ = true;
    }
    ~Gate() { release(); }

private:
    std::mutex mutex_;
    bool reached_ = false;
    std::promise<void> reached_promise_;
    std::promise<void> release_promise_;
    std::shared_future<void> released_ = release_promise_.get_future().share();
    bool released_set_ = false;
};

class Debate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_retry_wait_scale(0.0);
        fakes::use_word_encoder();
    }

    test::DebateRig rig;
    fakes::ScriptedPanel& panel = rig.panel;
    AppHarness h{test::with_user_settings(USER_SETTINGS)};

    std::string create_session() {
        const HttpResult r =
            h.post("/sessions", {{"title", "Bridge"}, {"topic", "Should the city build the bridge?"}, {"goal", "Decide"}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json["id"];
    }
    std::string path(const std::string& id, const std::string& rest) { return "/sessions/" + id + rest; }
    void run_to_end(const std::string& id, Channels& live) {
        ASSERT_EQ(h.post(path(id, "/run")).json["started"], true);
        live.statuses_until("concluded");
    }
};

const std::vector<std::string> FRESH_RUN = {"phase1", "phase2", "phase3", "phase4", "phase5", "concluded"};

TEST_F(Debate, AWholeRunFollowedLiveWithAnInterrupt) {
    const std::string id = create_session();
    Channels live(h, id);
    // Hold the first turn of round 1, so that the interrupt lands while the dialogue runs.
    Gate gate(panel, [](const fakes::ScriptedCall& c) { return c.kind == fakes::CallKind::critique && c.round == 1; });

    const HttpResult started = h.post(path(id, "/run"));
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.json["started"], true);
    gate.wait_reached();
    EXPECT_EQ(h.post(path(id, "/run")).json["started"], false);  // the double start is refused
    const HttpResult sent = h.post(path(id, "/interrupt"), {{"content", "Weigh the maintenance costs."}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(h.get(path(id, "/run/status")).json["running_stream_id"], "main");
    gate.release();

    EXPECT_EQ(live.statuses_until("concluded"), FRESH_RUN);
    const std::vector<json> delivered = live.seen("phase", "instruction_delivered");
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered[0]["instruction_preview"], "Weigh the maintenance costs.");
    EXPECT_EQ(live.read_until("main", [](const json& e) { return e.value("role", "") == "critique"; })["session_id"],
              id);
    EXPECT_EQ(live.read_until("consensus", [](const json& e) { return e.contains("score"); })["round"], 0);
    EXPECT_FALSE(live.read_until("shorttail", [](const json& e) { return e.contains("text"); })["text"]
                     .get<std::string>()
                     .empty());
    EXPECT_EQ(live.read_kind("context", "token_usage")["kind"], "token_usage");

    h.await_on_loop([&] { return h.app().state().runner->wait_finished(id, "main"); });
    const HttpResult result = h.get(path(id, "/streams/main/result"));
    ASSERT_EQ(result.status, 200) << result.body;
    EXPECT_FALSE(result.json["output"]["recommendation"].get<std::string>().empty());
    EXPECT_EQ(h.get(path(id, "/run/status")).json,
              (json{{"running", false}, {"running_stream_id", nullptr}, {"session_status", "concluded"}}));
    EXPECT_EQ(h.get(path(id, "/streams")).json[0]["status"], "concluded");
    EXPECT_EQ(h.get(path(id, "/phase1")).json.size(), 3u);
    EXPECT_FALSE(h.get(path(id, "/streams/main/rounds")).json["rounds"].empty());
    // Every vendor request went to a fake with the key the store holds.
    for (const auto& r : rig.anthropic.requests()) EXPECT_EQ(r.key, "test-key-anthropic");
    EXPECT_GT(rig.openai.request_count(), 0u);
}

TEST_F(Debate, StopEndsTheRunAndPausesTheSession) {
    const std::string id = create_session();
    Channels live(h, id);
    Gate gate(panel, [](const fakes::ScriptedCall& c) { return c.kind == fakes::CallKind::critique && c.round == 1; });
    ASSERT_EQ(h.post(path(id, "/run")).json["started"], true);
    gate.wait_reached();

    EXPECT_EQ(h.post(path(id, "/stop")).json, (json{{"cancelled", true}}));
    EXPECT_EQ(live.read_kind("context", "orchestrator_cancelled")["stream_id"], "main");
    EXPECT_EQ(h.get(path(id, "/run/status")).json,
              (json{{"running", false}, {"running_stream_id", nullptr}, {"session_status", "paused"}}));
    EXPECT_EQ(h.get(path(id, "/streams/main/result")).status, 404);
    EXPECT_EQ(h.post(path(id, "/stop")).json, (json{{"cancelled", false}}));
    gate.release();

    // A retry resumes from the files and concludes without a second Phase 1.
    panel.on_call(nullptr);
    const auto phase1_calls = panel.calls(fakes::CallKind::phase1).size();
    ASSERT_EQ(h.post(path(id, "/run")).json["started"], true);
    live.statuses_until("concluded");
    EXPECT_EQ(panel.calls(fakes::CallKind::phase1).size(), phase1_calls);
}

TEST_F(Debate, ABranchWithANewInstructionRunsToItsEnd) {
    const std::string id = create_session();
    Channels live(h, id);
    run_to_end(id, live);
    h.await_on_loop([&] { return h.app().state().runner->wait_finished(id, "main"); });
    const json rounds = h.get(path(id, "/streams/main/rounds")).json;
    const std::string point = rounds["messages"]["1"].back()["id"];

    const HttpResult made = h.post(path(id, "/branch"), {{"parent_stream_id", "main"},
                                                         {"branch_point_message_id", point},
                                                         {"branch_reason", "what_if"},
                                                         {"branch_instruction", "Assume the budget halves."}});
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json["started"], true);
    const std::string branch = made.json["stream"]["id"];
    const json announced = live.read_kind("context", "followup_started");
    EXPECT_EQ(announced["stream_id"], branch);
    EXPECT_EQ(announced["instruction_preview"], "Assume the budget halves.");
    EXPECT_EQ(announced["next_round"], 2);

    const std::vector<std::string> statuses = live.statuses_until("concluded");
    const std::vector<std::string> branch_run(statuses.begin() + FRESH_RUN.size(), statuses.end());
    EXPECT_EQ(branch_run, (std::vector<std::string>{"phase3", "phase4", "phase5", "concluded"}));
    h.await_on_loop([&] { return h.app().state().runner->wait_finished(id, branch); });

    EXPECT_EQ(h.get(path(id, "/streams/" + branch + "/result")).status, 200);
    const json stream = Persistence(h.data_dir()).load_stream(id, branch);
    EXPECT_EQ(stream["status"], "concluded");
    int branch_starts = 0;
    for (const json& e : h.get(path(id, "/interrupts?stream_id=" + branch)).json)
        branch_starts += e.value("applied_at", "") == "branch_start";
    EXPECT_EQ(branch_starts, 1);
    // The branch's own rounds continue after the branch point's round.
    EXPECT_EQ(h.get(path(id, "/streams/" + branch + "/rounds")).json["rounds"][0], 2);

    // A follow-up of the concluded session continues the latest concluded stream.
    const HttpResult follow = h.post(path(id, "/followup"), {{"note", "Summarise the risks."}});
    ASSERT_EQ(follow.status, 200) << follow.body;
    EXPECT_EQ(follow.json["parent_stream_id"], branch);
    live.statuses_until("concluded");
    h.await_on_loop([&] {
        return h.app().state().runner->wait_finished(id, follow.json["stream"]["id"].get<std::string>());
    });
}

TEST_F(Debate, ADeeplyNestedAnswerFailsTheTurnAsASchemaErrorAndTheServerStaysUp) {
    // The first two critique answers from one vendor are 40,000 lists deep: both attempts of that
    // seat's turn, so the turn fails as a schema error; later answers are the panel's own.
    const std::string deep = std::string(40000, '[') + std::string(40000, ']');
    auto deep_left = std::make_shared<std::atomic<int>>(2);
    rig.anthropic.set_responder([this, deep, deep_left](const fakes::VendorRequest& request) {
        const fakes::ScriptedReply reply = panel.respond(request.system, request.user);
        if (fakes::ScriptedPanel::kind_of(request.system, request.user) == fakes::CallKind::critique &&
            deep_left->fetch_sub(1) > 0) {
            return std::optional(fakes::VendorScript::answer(deep));
        }
        return std::optional(fakes::vendor_script(reply));
    });
    const std::string id = create_session();
    Channels live(h, id);
    ASSERT_EQ(h.post(path(id, "/run")).json["started"], true);

    const json failed = live.read_kind("context", "turn_retry");
    const std::string error = failed["error"];
    EXPECT_NE(error.find("invalid CritiqueOutput shape on 2 consecutive attempts"), std::string::npos) << error;
    EXPECT_NE(error.find("not valid JSON even after repair"), std::string::npos) << error;
    EXPECT_EQ(h.get("/health").status, 200);
    // The seat speaks again and the run ends as usual.
    live.statuses_until("concluded");
    h.await_on_loop([&] { return h.app().state().runner->wait_finished(id, "main"); });
    EXPECT_EQ(h.get(path(id, "/run/status")).json["session_status"], "concluded");
}

}  // namespace
}  // namespace qv
