// The run routes over real sockets with a scripted launcher in place of the orchestrator: start,
// status, stop, interrupts, the live views, branches and follow-ups, and their refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/api/runs_routes.hpp"
#include "backend/audit/audit_log.hpp"
#include "backend/session/open_on.hpp"
#include "tests/api/runs_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::HttpResult;
using test::LaunchScript;
using test::LauncherState;

// The default body for `create`; the tests rely on its topic "Which plan?" and goal "Decide".
const json BRIEF = {{"title", "Budget"}, {"topic", "Which plan?"}, {"goal", "Decide"}};

// Route tests against a harness whose runner launches through a scripted launcher; `launcher` is
// shared with that launcher, so a test can change its script or inspect its recorded runs.
class RunRoutes : public ::testing::Test {
protected:
    // Four vendor keys; the Mistral key is the one the Mandatsmodus interrupt test removes to make
    // the pseudonymiser unavailable.
    void SetUp() override { test::use_keys({"anthropic", "openai", "google", "mistral"}); }
    void TearDown() override { set_system_keychain(nullptr); }

    std::shared_ptr<LauncherState> launcher = std::make_shared<LauncherState>();
    std::shared_ptr<OrchestratorRunner> runner;
    // Declared after `launcher` and `runner` because its initialiser uses both, and members are
    // initialised in declaration order; `runner` is filled in through the pointer.
    AppHarness h{test::with_scripted_runner(launcher, &runner)};

    // A new `Persistence` over the same folder on each call, so assertions read what is on disk at
    // that moment.
    Persistence store() { return Persistence(h.data_dir()); }
    std::string create(json body = BRIEF) {
        const HttpResult r = h.post("/sessions", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json["id"];
    }
    std::string path(const std::string& id, const std::string& rest) { return "/sessions/" + id + rest; }
    void wait(const std::string& id, const std::string& stream = "main") {
        h.await_on_loop([&] { return runner->wait_finished(id, stream); });
    }
    // Polls `blocked_now` on the app's loop so the read does not race the launcher, yielding
    // between polls until at least `n` runs are held by the `block` script.
    void until_blocked(int n) {
        while (h.on_loop([&] { return launcher->blocked_now; }) < n) std::this_thread::yield();
    }
    // Replaces the whole user settings file with one that requires Mandatsmodus; sessions created
    // before this call were made without it.
    void require_mandatsmodus() {
        fs::create_directories(h.data_dir() / "config");
        std::ofstream(h.data_dir() / "config" / "user_settings.yaml") << "compliance:\n  mandatsmodus_required: true\n";
    }
    // Expects an error answer with this status and detail.
    void expect_error(const HttpResult& r, int status, const std::string& detail) {
        EXPECT_EQ(r.status, status) << r.body;
        // Asserted before `detail` is read, so a non-object body stops the check.
        ASSERT_TRUE(r.json.is_object()) << r.body;
        EXPECT_EQ(r.json.value("detail", ""), detail);
    }
    // Stores a phase 3 critique by Strategist directly, with the caller's round and timestamp, so
    // the ordering tests control both.
    void add_message(const std::string& id, const std::string& stream, int round, const std::string& mid,
                     const std::string& at) {
        store().append_message(id, stream, round,
                               Message::from_dict(json{{"id", mid}, {"timestamp", at}, {"phase", 3}, {"round", round},
                                                       {"model_name", "Strategist"}, {"role", "critique"},
                                                       {"stream_id", stream}, {"session_id", id},
                                                       {"content_full", "text"}}));
    }
};

// For an unknown session the history views answer empty, the result, tree, lock and actions answer
// 404, and the run status answers 200 with `not_found`.
TEST_F(RunRoutes, ViewsOfWhatDoesNotExistAreEmpty) {
    const std::string base = "/sessions/NOPE";
    EXPECT_EQ(h.get(base + "/phase1").json, json::array());
    EXPECT_EQ(h.get(base + "/streams").json, json::array());
    EXPECT_EQ(h.get(base + "/streams/main/rounds").json, (json{{"rounds", json::array()}, {"messages", json::object()}}));
    EXPECT_EQ(h.get(base + "/streams/main/consensus").json, json::array());
    EXPECT_EQ(h.get(base + "/streams/main/shorttails").json, json::array());
    // A stream id of ".." also yields an empty list.
    EXPECT_EQ(h.get(base + "/interrupts?stream_id=..").json, json::array());
    expect_error(h.get(base + "/streams/main/result"), 404, "Result not available yet");
    expect_error(h.get(base + "/stream-tree"), 404, "Session NOPE not found");
    expect_error(h.get(base + "/lock"), 404, "Session NOPE not found");
    expect_error(h.post(base + "/run"), 404, "Session NOPE not found");
    expect_error(h.post(base + "/interrupt", {{"content", "x"}}), 404, "Session NOPE not found");
    expect_error(h.post(base + "/branch", {{"parent_stream_id", "main"}}), 404, "Session NOPE not found");
    expect_error(h.post(base + "/followup", {{"note", "x"}}), 404, "Session NOPE not found");
    const HttpResult status = h.get(base + "/run/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.json, (json{{"running", false}, {"running_stream_id", nullptr}, {"session_status", "not_found"}}));
}

TEST_F(RunRoutes, StartTwiceStatusAndStop) {
    // `block` keeps the first run alive, so the second start finds it running.
    launcher->script = LaunchScript::block;
    const std::string id = create();
    const HttpResult first = h.post(path(id, "/run"));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json["started"], true);
    EXPECT_EQ(first.json["stream_id"], "main");
    EXPECT_EQ(first.json["ws_channels"], (json{{"main", "/ws/" + id + "/main"},
                                               {"shorttail", "/ws/" + id + "/shorttail"},
                                               {"consensus", "/ws/" + id + "/consensus"},
                                               {"phase", "/ws/" + id + "/phase"},
                                               {"context", "/ws/" + id + "/context"}}));
    // Waits until the launcher really holds the run before checking the refusal and the status.
    until_blocked(1);
    EXPECT_EQ(h.post(path(id, "/run")).json["started"], false);  // the first run goes on
    EXPECT_EQ(launcher->runs.size(), 1u);
    EXPECT_EQ(launcher->runs[0].moderator_rules, RUN_MODERATOR_RULES);
    EXPECT_EQ(h.get(path(id, "/run/status")).json,
              (json{{"running", true}, {"running_stream_id", "main"}, {"session_status", "briefed"}}));

    std::vector<json> started;
    for (const json& e : AuditLog(store()).read(id))
        if (e["event_type"] == "run.started") started.push_back(e);
    // Two audit entries for one launch: an entry is written before each start is tried, the
    // refused second one included.
    ASSERT_EQ(started.size(), 2u);  // written before each start is tried
    const json& data = started[0]["data"];
    EXPECT_EQ(data["stream_id"], "main");
    EXPECT_EQ(data["status_at_click"], "briefed");
    EXPECT_EQ(data["is_retry"], false);
    // One model version per entry of the session's panel snapshot.
    EXPECT_EQ(data["panel_model_versions"].size(), store().load_session(id)["panel_snapshot"].size());

    // Puts the session mid-run, so the stop is seen to move it to `paused`.
    store().update_session(id, json{{"status", "phase3"}});  // as the orchestrator would have
    EXPECT_EQ(h.post(path(id, "/stop")).json, (json{{"cancelled", true}}));
    EXPECT_EQ(store().load_session(id)["status"], "paused");
    EXPECT_EQ(h.get(path(id, "/run/status")).json["running"], false);
    // Once the run is gone, a second stop cancels nothing.
    EXPECT_EQ(h.post(path(id, "/stop")).json, (json{{"cancelled", false}}));

    // Stopping a session that never ran cancels nothing and leaves its status `briefed`.
    const std::string idle = create();
    EXPECT_EQ(h.post(path(idle, "/stop")).json, (json{{"cancelled", false}}));
    EXPECT_EQ(store().load_session(idle)["status"], "briefed");
}

TEST_F(RunRoutes, StopOfMainLeavesARunningFollowUpAlone) {
    const std::string id = create();
    // The default script lets the run finish, which makes the follow-up below possible.
    h.post(path(id, "/run"));
    wait(id);
    launcher->script = LaunchScript::block;
    const HttpResult follow = h.post(path(id, "/followup"), {{"note", "  Now consider costs.  "}});
    ASSERT_EQ(follow.status, 200) << follow.body;
    const std::string branch = follow.json["stream"]["id"];
    until_blocked(1);
    store().update_session(id, json{{"status", "phase3"}});
    // A stop without a stream id targets the root stream; since only the follow-up runs, nothing
    // is cancelled and the status is left alone.
    EXPECT_EQ(h.post(path(id, "/stop")).json["cancelled"], false);
    EXPECT_EQ(store().load_session(id)["status"], "phase3");  // the follow-up owns the status
    EXPECT_EQ(h.get(path(id, "/run/status")).json["running_stream_id"], branch);
    // Naming the follow-up's stream cancels it, and the session then becomes `paused`.
    EXPECT_EQ(h.post(path(id, "/stop"), {{"stream_id", branch}}).json["cancelled"], true);
    EXPECT_EQ(store().load_session(id)["status"], "paused");
}

TEST_F(RunRoutes, InterruptsAreRecordedAndListed) {
    const std::string id = create();
    // An unknown kind is refused with the full list of valid kinds.
    expect_error(h.post(path(id, "/interrupt"), {{"kind", "skip"}}), 400,
                 "Unknown kind 'skip'. Valid: ['end', 'instruction', 'mode_override', 'pause', 'resume', "
                 "'role_reassignment']");
    // A number as target is refused; a string or a list of strings is needed.
    expect_error(h.post(path(id, "/interrupt"), {{"target", 3}}), 400, "target must be a string or a list of strings");
    const HttpResult r = h.post(path(id, "/interrupt"), {{"content", "Focus on cost."}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["accepted"], true);
    const json& entry = r.json["interrupt"];
    std::vector<std::string> keys;
    // The test fixes both the field set and the field order of the stored entry.
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "target", "kind", "content", "reference_message_id", "reason",
                                              "timestamp"}));
    EXPECT_EQ(entry["source"], "user");
    // With only `content` given, the entry defaults to source `user`, target `all` and kind
    // `instruction`.
    EXPECT_EQ(entry["target"], "all");
    EXPECT_EQ(entry["kind"], "instruction");
    EXPECT_EQ(entry["timestamp"], r.json["timestamp"]);
    // A second interrupt goes to stream `side`, with a list target and no content, so it can be
    // told apart from the first.
    h.post(path(id, "/interrupt"),
           {{"stream_id", "side"}, {"kind", "pause"}, {"target", json::array({"Strategist"})}, {"reason", "why"}});
    // Without `stream_id` the listing shows only the root stream's entry, not the one sent to
    // `side`.
    EXPECT_EQ(h.get(path(id, "/interrupts")).json, json::array({entry}));
    const json side = h.get(path(id, "/interrupts?stream_id=side")).json;
    ASSERT_EQ(side.size(), 1u);
    EXPECT_EQ(side[0]["target"], json::array({"Strategist"}));
    // Content missing from the request is stored as the empty string.
    EXPECT_EQ(side[0]["content"], "");
}

TEST_F(RunRoutes, MandatsmodusInterruptsNeverStoreClearText) {
    // Replaces the four keys from `SetUp` with three, so the pseudonymiser is unavailable.
    test::use_keys({"anthropic", "openai", "google"});  // no Mistral key: the pseudonymiser is unavailable
    json body = BRIEF;
    body["mandatsmodus"] = true;
    const std::string id = create(body);
    // Clear text that would need pseudonymising is refused with 503, and nothing is stored.
    const HttpResult refused = h.post(path(id, "/interrupt"), {{"content", "Call Dr. Meier"}});
    EXPECT_EQ(refused.status, 503);
    EXPECT_FALSE(refused.json.value("detail", "").empty());
    EXPECT_EQ(h.get(path(id, "/interrupts")).json, json::array());
    // Text flagged as already pseudonymised is accepted and stored exactly as sent.
    const HttpResult kept =
        h.post(path(id, "/interrupt"), {{"content", "Call PERSON_01"}, {"privacy_pre_sanitized", true}});
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(h.get(path(id, "/interrupts")).json[0]["content"], "Call PERSON_01");
    // A pause with no content has nothing to pseudonymise, so it is accepted.
    EXPECT_EQ(h.post(path(id, "/interrupt"), {{"kind", "pause"}}).status, 200);  // nothing to pseudonymise
}

TEST_F(RunRoutes, HistoryViewsReadTheFiles) {
    const std::string id = create();
    EXPECT_EQ(h.get(path(id, "/streams/main/rounds")).json,
              (json{{"rounds", json::array()}, {"messages", json::object()}}));
    expect_error(h.get(path(id, "/streams/main/result")), 404, "Result not available yet");
    // Messages are appended out of order: round 10 must still follow round 2, as numbers rather
    // than strings, and within round 2 the earlier timestamp m1 comes first although it was stored
    // last.
    add_message(id, "main", 2, "m2", "2026-03-01T10:00:02.000Z");
    add_message(id, "main", 10, "m10", "2026-03-01T10:00:10.000Z");
    add_message(id, "main", 2, "m1", "2026-03-01T10:00:01.000Z");
    const json rounds = h.get(path(id, "/streams/main/rounds")).json;
    EXPECT_EQ(rounds["rounds"], json::array({2, 10}));
    EXPECT_EQ(rounds["messages"]["2"][0]["id"], "m1");
    EXPECT_EQ(rounds["messages"]["2"][1]["id"], "m2");
    // The view returns each message as the store's own dictionary form.
    EXPECT_EQ(rounds["messages"]["10"][0], store().list_round_messages(id, "main", 10)[0].as_dict());
    store().append_consensus_snapshot(id, "main", json{{"round", 0}, {"score", {{"composite", 0.4}}}});
    store().append_short_tail(id, "main", json{{"message_id", "m1"}, {"text", "short"}});
    EXPECT_EQ(h.get(path(id, "/streams/main/consensus")).json[0]["round"], 0);
    EXPECT_EQ(h.get(path(id, "/streams/main/shorttails")).json[0]["text"], "short");
    // After `write_sealed`, the Phase 1 view lists an entry by Strategist.
    test::write_sealed(store(), id);
    EXPECT_EQ(h.get(path(id, "/phase1")).json[0]["model_name"], "Strategist");
    EXPECT_EQ(h.get(path(id, "/streams")).json[0]["id"], "main");

    // The default script concludes the run, after which the result reports `consensus`.
    h.post(path(id, "/run"));
    wait(id);
    EXPECT_EQ(h.get(path(id, "/streams/main/result")).json["exit_reason"], "consensus");

    // The lock view allows opening with no warning, and `read_hint` then finds a value in the
    // session folder.
    const HttpResult lock = h.get(path(id, "/lock"));
    EXPECT_EQ(lock.json, (json{{"can_open", true}, {"warning", nullptr}}));
    EXPECT_TRUE(read_hint(store().session_dir(id)).has_value());
}

TEST_F(RunRoutes, BranchesAreCreatedAndStarted) {
    const std::string id = create();
    add_message(id, "main", 1, "a1", "2026-03-01T10:00:01.000Z");
    add_message(id, "main", 1, "b1", "2026-03-01T10:00:02.000Z");
    // Three refusals: no parent stream, a branch point outside the parent's history, and a parent
    // stream that does not exist.
    expect_error(h.post(path(id, "/branch"), json::object()), 400, "Missing parent_stream_id");
    expect_error(h.post(path(id, "/branch"), {{"parent_stream_id", "main"}, {"branch_point_message_id", "zz"}}), 400,
                 "Branch point message 'zz' is not part of the history of stream 'main'");
    expect_error(h.post(path(id, "/branch"), {{"parent_stream_id", "gone"}}), 400,
                 "Parent stream 'gone' not found in session " + id);

    // With `start_now` false the branch is only recorded: nothing is launched, and its branch
    // point time is a1's timestamp.
    const HttpResult quiet = h.post(path(id, "/branch"), {{"parent_stream_id", "main"},
                                                          {"branch_point_message_id", "a1"},
                                                          {"name", "what-if"},
                                                          {"branch_instruction", "Assume a recession."},
                                                          {"start_now", false}});
    ASSERT_EQ(quiet.status, 200) << quiet.body;
    EXPECT_EQ(quiet.json["started"], false);
    EXPECT_EQ(quiet.json["stream"]["branch_point_timestamp"], "2026-03-01T10:00:01.000Z");
    EXPECT_TRUE(launcher->runs.empty());
    // A second stream with the same name is refused.
    expect_error(h.post(path(id, "/branch"), {{"parent_stream_id", "main"}, {"name", "what-if"}}), 400,
                 "Stream 'what-if' already exists in session " + id);

    // A branch of a branch, with no name, gets a generated id and starts by default; the launched
    // run carries the session's topic.
    const HttpResult started = h.post(path(id, "/branch"), {{"parent_stream_id", "what-if"}});
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.json["started"], true);
    const std::string branch = started.json["stream"]["id"];
    wait(id, branch);
    ASSERT_EQ(launcher->runs.size(), 1u);
    EXPECT_EQ(launcher->runs[0].stream_id, branch);
    EXPECT_EQ(launcher->runs[0].topic, "Which plan?");

    std::vector<std::string> tree;
    for (const json& s : h.get(path(id, "/stream-tree")).json) tree.push_back(s["id"]);
    // Both branches leave at a1's moment; equal moments keep stream-id order.
    EXPECT_EQ(tree, (std::vector<std::string>{"main", branch, "what-if"}));
}

TEST_F(RunRoutes, FollowUpsNeedAConcludedSession) {
    const std::string id = create();
    // A note of only whitespace counts as missing.
    expect_error(h.post(path(id, "/followup"), {{"note", "   "}}), 400, "Missing 'note' — a follow-up needs a prompt");
    store().update_session(id, json{{"status", "phase3"}});
    expect_error(h.post(path(id, "/followup"), {{"note", "More"}}), 400,
                 "Follow-up is only available on concluded sessions (current status: 'phase3').");

    // Returns the session to `briefed` so the run can start and conclude it, which the follow-up
    // requires.
    store().update_session(id, json{{"status", "briefed"}});
    h.post(path(id, "/run"));
    wait(id);
    const HttpResult first = h.post(path(id, "/followup"), {{"note", "  Now consider costs.\n"}});
    ASSERT_EQ(first.status, 200) << first.body;
    const json& stream = first.json["stream"];
    EXPECT_EQ(first.json["parent_stream_id"], "main");
    EXPECT_EQ(first.json["started"], true);
    EXPECT_EQ(stream["branch_reason"], "followup");
    // The note is stored trimmed of surrounding whitespace and the newline.
    EXPECT_EQ(stream["branch_instruction"], "Now consider costs.");
    const std::string one = stream["id"];
    wait(id, one);
    // The latest concluded stream is the follow-up just finished.
    const HttpResult second = h.post(path(id, "/followup"), {{"note", "And risks?"}});
    EXPECT_EQ(second.json["parent_stream_id"], one);
    wait(id, second.json["stream"]["id"]);
    // An explicit `parent_stream_id` takes precedence over the latest concluded stream.
    EXPECT_EQ(h.post(path(id, "/followup"), {{"note", "x"}, {"parent_stream_id", "main"}}).json["parent_stream_id"],
              "main");
}

TEST_F(RunRoutes, ComplianceLockedSessionsStartNothing) {
    const std::string id = create();
    // The requirement is written after the session was created without Mandatsmodus, which locks
    // the session.
    require_mandatsmodus();
    const std::string locked =
        "This session is compliance-locked: your preferences now require Mandatsmodus, but this session was created "
        "without it. Pseudonymization cannot be applied retroactively. Duplicate this session to start fresh in "
        "Mandatsmodus, or delete it.";
    expect_error(h.post(path(id, "/run")), 400, locked);
    expect_error(h.post(path(id, "/branch"), {{"parent_stream_id", "main"}, {"name", "b"}}), 400, locked);
    // The refused branch leaves no stream record behind, unlike the key refusal in the next test.
    EXPECT_EQ(store().list_stream_ids(id), std::vector<std::string>{"main"});
    // A branch that does not start is still allowed; only starting is refused.
    EXPECT_EQ(h.post(path(id, "/branch"), {{"parent_stream_id", "main"}, {"start_now", false}}).status, 200);
    // Concluding the session lets the follow-up reach the lock check instead of the status
    // refusal.
    store().update_session(id, json{{"status", "concluded"}});
    expect_error(h.post(path(id, "/followup"), {{"note", "More"}}), 400, locked);
    EXPECT_TRUE(launcher->runs.empty());
}

TEST_F(RunRoutes, StartRefusalsAnswer400) {
    const std::string id = create();
    // No vendor keys at all, so no panel member can be seated.
    test::use_keys({});
    expect_error(h.post(path(id, "/run")), 400,
                 "No panel members have API keys configured. Go to Settings → API keys and add at least one provider.");
    const HttpResult branch = h.post(path(id, "/branch"), {{"parent_stream_id", "main"}, {"name", "kept"}});
    EXPECT_EQ(branch.status, 400);
    // The branch record is written even though its start is refused.
    EXPECT_TRUE(store().load_stream(id, "kept").is_object());  // the branch record stays
}

TEST_F(RunRoutes, AnEditedBriefStartsTheRootStreamAfreshWithTheOldDebateArchived) {
    const std::string id = create();
    // The first run stores the fingerprint of the brief as it was then.
    h.post(path(id, "/run"));  // stores the brief's fingerprint
    wait(id);
    add_message(id, "main", 1, "m1", "2026-03-01T10:00:01.000Z");
    store().append_consensus_snapshot(id, "main", json{{"round", 1}, {"score", {{"composite", 0.4}}}});
    store().append_short_tail(id, "main", json{{"message_id", "m1"}, {"text", "short"}});
    store().append_interrupt(id, "main", json{{"source", "user"}, {"kind", "pause"}, {"content", ""}});
    test::write_sealed(store(), id);
    const json old_result = *store().load_result(id, "main");
    // Editing the goal changes the brief, so the stored fingerprint no longer matches it.
    ASSERT_EQ(h.put("/sessions/" + id, {{"goal", "Decide by Friday"}}).status, 200);

    // A branch continues the debate it comes from: the edit touches nothing of it.
    const HttpResult branch = h.post(path(id, "/branch"), {{"parent_stream_id", "main"}, {"name", "side"}});
    // The branch runs on the old debate: Phase 1 files, main's rounds and the stored fingerprint
    // all stay as they were.
    ASSERT_EQ(branch.status, 200) << branch.body;
    wait(id, "side");
    EXPECT_TRUE(fs::exists(store().phase1_dir(id) / "Strategist.json"));
    EXPECT_EQ(store().list_rounds(id, "main"), std::vector<int>{1});
    EXPECT_EQ(store().load_session(id)["phase1_context_hash"], phase1_context_fingerprint("Which plan?", "Decide", {}));

    // The root stream's run sets the old debate aside and starts from nothing.
    ASSERT_EQ(h.post(path(id, "/run")).status, 200);
    // Rerunning the root stream leaves every history view empty, removes the Phase 1 folder,
    // stores the new brief's fingerprint and keeps the `side` stream.
    wait(id);
    EXPECT_EQ(h.get(path(id, "/streams/main/rounds")).json["rounds"], json::array());
    EXPECT_EQ(h.get(path(id, "/streams/main/consensus")).json, json::array());
    EXPECT_EQ(h.get(path(id, "/streams/main/shorttails")).json, json::array());
    EXPECT_EQ(h.get(path(id, "/interrupts")).json, json::array());
    EXPECT_FALSE(fs::exists(store().phase1_dir(id)));
    EXPECT_EQ(store().load_session(id)["phase1_context_hash"],
              phase1_context_fingerprint("Which plan?", "Decide by Friday", {}));
    EXPECT_EQ(store().list_stream_ids(id), (std::vector<std::string>{"main", "side"}));

    // The old debate sits in exactly one folder under main's `archive`, with its rounds, logs and
    // result.
    const fs::path archive = store().stream_dir(id, "main") / "archive";
    std::vector<fs::path> archived(fs::directory_iterator(archive), fs::directory_iterator{});
    ASSERT_EQ(archived.size(), 1u);
    const fs::path& old = archived[0];
    EXPECT_TRUE(fs::exists(old / "rounds" / "round_001" / "m1.json"));
    for (const char* file : {"consensus_snapshots.jsonl", "short_tails.jsonl", "interrupts.jsonl", "result.json"})
        EXPECT_TRUE(fs::exists(old / file)) << file;
    // Three launches: the first run, the `side` branch and the fresh root run.
    EXPECT_EQ(launcher->runs.size(), 3u);
}

TEST_F(RunRoutes, AnEditedBriefThatCannotBeSetAsideStartsNothing) {
    const std::string id = create();
    h.post(path(id, "/run"));
    wait(id);
    add_message(id, "main", 1, "m1", "2026-03-01T10:00:01.000Z");
    ASSERT_EQ(h.put("/sessions/" + id, {{"topic", "Which plan now?"}}).status, 200);
    // A file where the archive folder must go.
    const fs::path blocker = store().stream_dir(id, "main") / "archive";
    // A file named `archive` stands where the archive folder must be created, so setting the old
    // debate aside fails.
    std::ofstream(blocker) << "in the way";

    const HttpResult refused = h.post(path(id, "/run"));
    EXPECT_EQ(refused.status, 400) << refused.body;
    // The refusal leaves the rounds and the old fingerprint in place and launches nothing.
    EXPECT_NE(refused.json.value("detail", "").find("could not be set aside"), std::string::npos) << refused.body;
    EXPECT_EQ(store().list_rounds(id, "main"), std::vector<int>{1});
    EXPECT_EQ(store().load_session(id)["phase1_context_hash"], phase1_context_fingerprint("Which plan?", "Decide", {}));
    EXPECT_EQ(launcher->runs.size(), 1u);

    // With the file gone, the same request archives and starts, and the root's rounds are empty
    // again.
    fs::remove(blocker);
    EXPECT_EQ(h.post(path(id, "/run")).status, 200);
    wait(id);
    EXPECT_TRUE(store().list_rounds(id, "main").empty());
}

TEST_F(RunRoutes, TheRootStreamIsTheSessionsOwnWhateverItIsCalled) {
    const fs::path settings = h.data_dir() / "config" / "user_settings.yaml";
    fs::create_directories(settings.parent_path());
    // Written before the session is created, so its root stream is named `trunk`.
    std::ofstream(settings) << "streams:\n  default_stream_name: trunk\n";
    const std::string id = create();
    ASSERT_EQ(store().list_stream_ids(id), std::vector<std::string>{"trunk"});

    launcher->script = LaunchScript::block;
    const HttpResult run = h.post(path(id, "/run"));
    ASSERT_EQ(run.status, 200) << run.body;
    EXPECT_EQ(run.json["stream_id"], "trunk");
    until_blocked(1);
    EXPECT_EQ(launcher->runs.at(0).stream_id, "trunk");
    // An interrupt and a stop without a stream id both go to `trunk`, the session's root.
    ASSERT_EQ(h.post(path(id, "/interrupt"), {{"content", "Focus on cost."}}).status, 200);
    EXPECT_EQ(h.get(path(id, "/interrupts")).json.size(), 1u);
    EXPECT_EQ(store().read_jsonl(id, "trunk", INTERRUPTS_FILE).size(), 1u);
    EXPECT_EQ(h.post(path(id, "/stop")).json["cancelled"], true);

    // The session keeps its root when the setting changes again.
    fs::remove(settings);
    // The setting is removed, yet later runs and follow-ups still use `trunk`.
    launcher->script = LaunchScript::succeed;
    EXPECT_EQ(h.post(path(id, "/run")).json["stream_id"], "trunk");
    wait(id, "trunk");
    const HttpResult follow = h.post(path(id, "/followup"), {{"note", "And risks?"}});
    ASSERT_EQ(follow.status, 200) << follow.body;
    EXPECT_EQ(follow.json["parent_stream_id"], "trunk");
    // The root plus the one follow-up stream.
    EXPECT_EQ(store().list_stream_ids(id).size(), 2u);
}

TEST_F(RunRoutes, MandatsmodusRunsWaitWhileDocumentsArePending) {
    json body = BRIEF;
    body["mandatsmodus"] = true;
    const std::string id = create(body);
    // Switching the mode on has not finished re-pseudonymising the documents: nothing starts.
    store().update_session(id, json{{"privacy_pending", true}});
    // Each refusal must be a 409 whose detail mentions Mandatsmodus.
    const auto refused = [&](const HttpResult& r) {
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_NE(r.json.value("detail", "").find("Mandatsmodus"), std::string::npos) << r.body;
    };
    refused(h.post(path(id, "/run")));
    refused(h.post(path(id, "/branch"), {{"parent_stream_id", "main"}, {"name", "b"}}));
    EXPECT_EQ(store().list_stream_ids(id), std::vector<std::string>{"main"});
    // Concluding the session makes the follow-up meet the pending refusal rather than the status
    // refusal.
    store().update_session(id, json{{"status", "concluded"}});
    refused(h.post(path(id, "/followup"), {{"note", "More"}}));
    EXPECT_TRUE(launcher->runs.empty());

    // Clearing the flag and resetting the status lets the run start and reach the launcher.
    store().update_session(id, json{{"privacy_pending", false}, {"status", "created"}});
    EXPECT_EQ(h.post(path(id, "/run")).status, 200);
    EXPECT_EQ(launcher->runs.size(), 1u);
}

class NoRunner : public ::testing::Test {
protected:
    AppHarness h{[] {
        test::HarnessOptions options;
        // Drops the runner before the app starts, so the routes find none.
        options.before_start = [](App& app) { app.state().runner.reset(); };
        return options;
    }()};
};

TEST_F(NoRunner, RoutesThatNeedTheRunnerAnswer500) {
    const HttpResult created = h.post("/sessions", BRIEF);
    const std::string id = created.json["id"];
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/run"}, {"GET", "/run/status"}, {"POST", "/stop"}, {"POST", "/followup"}, {"POST", "/branch"}}) {
        // The same body, carrying `parent_stream_id`, is sent to every route.
        const HttpResult r = h.request(method, "/sessions/" + id + target, R"({"parent_stream_id": "main"})");
        EXPECT_EQ(r.status, 500) << target;
        EXPECT_EQ(r.json.value("detail", ""), "Orchestrator runner not configured") << target;
    }
    // A route that only reads files still answers without a runner.
    EXPECT_EQ(h.get("/sessions/" + id + "/streams").status, 200);
}

}  // namespace
}  // namespace qv
