// Tests of the application shell's routes through the whole application: stop and restart with the
// marker, a graceful stop pausing a running debate, the update summary and download stream, the debug
// log WebSocket and the support bundle with its redaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include "backend/shell/update_check.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/crypto.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/debate_rig.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AppHarness;
using test::HarnessOptions;

// Counts the self-signals the server sends instead of ending the test process.
struct SignalRecorder {
    // The mutex guards count and pairs with changed, so a wait on the test thread sees every
    // record made from the app's threads.
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    // Stands in for the app's self_signal hook: each call raises the count by one and wakes every
    // waiter.
    void record() {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    // Returns true once at least n signals have arrived, or false after ten seconds. The predicate
    // also counts signals recorded before the wait began, so a signal that came early is not
    // missed.
    bool wait_for(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return count >= n; });
    }
};

TEST(Lifecycle, RestartLeavesTheMarkerShutdownRemovesItAndBothSignalTheProcessAfterAnswering) {
    SignalRecorder signals;
    // Restart and shutdown call self_signal, so here they bump the recorder instead of signalling
    // the test process itself.
    AppHarness app({.adjust_options = [&](AppOptions& o) { o.self_signal = [&] { signals.record(); }; }});
    // Restart leaves this marker in the home folder and shutdown removes it.
    const fs::path marker = app.home_dir() / ".qrvn-restart-requested";

    auto restart = app.post("/system/restart");
    ASSERT_EQ(restart.status, 200);
    // The pid is the test's own because the app runs inside the test process.
    EXPECT_EQ(restart.json, (json{{"status", "restarting"}, {"pid", ::getpid()}}));
    EXPECT_TRUE(fs::exists(marker));
    // The test waits for the signal instead of checking for it at once, because the signal follows
    // the answer.
    ASSERT_TRUE(signals.wait_for(1));

    // A second restart while the marker exists still answers 200 and leaves the marker in place.
    // It sends the second signal.
    auto again = app.post("/system/restart");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(fs::exists(marker)) << "an existing marker stays";

    auto shutdown = app.post("/system/shutdown");
    ASSERT_EQ(shutdown.status, 200);
    EXPECT_EQ(shutdown.json, (json{{"status", "shutting_down"}, {"pid", ::getpid()}}));
    EXPECT_FALSE(fs::exists(marker));
    // Each call signals once, so two restarts and one shutdown make three.
    EXPECT_TRUE(signals.wait_for(3));

    // A LAN caller without the token gets 401.
    EXPECT_EQ(app.post("/system/shutdown", json::object(), AppHarness::lan()).status, 401);
}

TEST(Lifecycle, AGracefulStopLeavesARunningDebatePausedForItsResume) {
    test::DebateRig rig;
    fakes::SeatScript stuck;
    // The Strategist's position call hangs, so the run cannot leave phase1 by itself.
    stuck.position.failure = fakes::Failure::hang;
    rig.panel.set_seat("Strategist", stuck);
    std::promise<void> asked;
    std::once_flag once;
    // The hook may see more than one matching call. call_once lets only the first call set the
    // promise, because a second set_value on the same promise throws.
    rig.panel.on_call([&](const fakes::ScriptedCall& call) {
        if (call.kind == fakes::CallKind::phase1 && call.seat == "Strategist")
            std::call_once(once, [&] { asked.set_value(); });
    });
    AppHarness app(test::with_user_settings(test::RIG_PANEL_YAML));
    auto created = app.post("/sessions", json{{"title", "Bridge"}, {"topic", "Build it?"}, {"goal", "Decide"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json["id"];
    ASSERT_EQ(app.post("/sessions/" + id + "/run").json["started"], true);
    // Once the Strategist has been asked, the run is known to be mid-debate when the stop comes.
    ASSERT_EQ(asked.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(app.get("/sessions/" + id + "/run/status").json["session_status"], "phase1");

    // After the stop, the session stored on disk must read paused, so a later resume can pick it
    // up.
    app.on_loop([&] { app.app().stop(); });
    // A fresh Persistence reads what reached the data folder, not the app's memory.
    EXPECT_EQ(Persistence(app.data_dir()).load_session(id)["status"], "paused");
}

class UpdateRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manifest cache is cleared in both SetUp and TearDown, so a manifest fetched in one
        // test never answers in another.
        shell::clear_cached_manifest();
        // Points the update check at the fake server for each test of this fixture. TearDown
        // unsets the variable again.
        qv::set_env("QRVN_UPDATE_MANIFEST_URL", (manifest_.base_url() + "/manifest.json"));
    }
    void TearDown() override {
        qv::set_env("QRVN_UPDATE_MANIFEST_URL", std::nullopt);
        shell::clear_cached_manifest();
    }
    fakes::FakeServer manifest_;
};

TEST_F(UpdateRoutesTest, TheStartUpFetchFillsTheSummaryAndTheRefreshLoopKeepsAsking) {
    manifest_.script("GET", "/manifest.json",
                     fakes::FakeReply::json(200, R"({"latest": "0.15.0", "min_required": "0.14.20", "notes_de": "Neu"})"));
    // A one-second refresh interval lets the loop make its two extra requests well within the
    // twenty-second wait.
    AppHarness app({.adjust_options = [](AppOptions& o) {
        o.update_check_on_start = true;
        o.update_refresh_interval = std::chrono::seconds(1);
    }});
    // The start-up fetch and two rounds of the loop.
    ASSERT_TRUE(manifest_.wait_for_requests(3, 20s));
    auto status = app.get("/version/latest");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.json["current"], QUORVANE_VERSION);
    EXPECT_EQ(status.json["latest"], "0.15.0");
    // For a latest of 0.15.0 and a min_required of 0.14.20, compared with the built
    // QUORVANE_VERSION, both flags read true.
    EXPECT_EQ(status.json["update_available"], true);
    EXPECT_EQ(status.json["is_below_minimum"], true);
    // notes is taken from the manifest's notes_de field.
    EXPECT_EQ(status.json["notes"], "Neu");
    EXPECT_EQ(app.get("/version/latest", AppHarness::lan()).status, 401);
}

TEST_F(UpdateRoutesTest, TheDownloadStreamsNdjsonIntoDownloadsAndRefusesASecondAtOnce) {
    const std::string archive = "PK\x03\x04 the release";
    // The sha256 and size_bytes are computed from the very bytes the fake serves. The download
    // therefore passes its checks and reaches the done phase.
    manifest_.script("GET", "/manifest.json",
                     fakes::FakeReply::json(200, json{{"latest", "0.15.0"},
                                                      {"download_url", manifest_.base_url() + "/r.zip"},
                                                      {"sha256", sha256_hex(archive)},
                                                      {"size_bytes", archive.size()}}
                                                     .dump()));
    manifest_.script("GET", "/r.zip", fakes::FakeReply::text(200, archive, "application/zip"));
    std::vector<fs::path> revealed;
    AppHarness app({.adjust_options = [&](AppOptions& o) {
        // reveal_file is captured here instead of showing the file. It must be called once, with
        // the saved file.
        o.reveal_file = [&](const fs::path& file) { revealed.push_back(file); };
    }});
    auto answer = app.post("/system/update/download");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/x-ndjson");
    std::vector<json> events;
    std::istringstream lines(answer.body);
    // Each line of the body is one JSON event. A line that fails to parse throws and fails the
    // test.
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    ASSERT_FALSE(events.empty());
    // The archive is saved in the home's Downloads folder and named after the manifest's latest
    // version.
    const fs::path target = app.home_dir() / "Downloads" / "quorvane-0.15.0.zip";
    EXPECT_EQ(events.back()["phase"], "done") << answer.body;
    EXPECT_EQ(events.back()["path"], target.string());
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(revealed, std::vector<fs::path>{target});

    // The test holds the download slot itself. While claim is held, a second download is refused
    // with 409.
    auto claim = shell::claim_download_slot();
    ASSERT_TRUE(claim);
    EXPECT_EQ(app.post("/system/update/download").status, 409);
}

class DiagnosticsTest : public ::testing::Test {
protected:
    // Appends raw text to the log file the app streams, creating its folder first. Binary mode
    // keeps the bytes exactly as given, including invalid ones.
    void append(AppHarness& app, const std::string& text) {
        fs::create_directories(app.log_file().parent_path());
        std::ofstream(app.log_file(), std::ios::app | std::ios::binary) << text;
    }
    // Reads the next text frame. value() throws when none comes, so a closed socket fails the
    // test.
    static json next(test::WsClient& ws) { return json::parse(ws.read_text().value()); }
};

TEST_F(DiagnosticsTest, TheDebugLogReplaysFilteredHistoryThenTailsNewLines) {
    AppHarness app;
    // The text holds three lines: a plain line, an access line for /health that the filter hides,
    // and an error line.
    append(app, "INFO:x:before\n"
                R"(INFO:     127.0.0.1:1 - "GET /health HTTP/1.1" 200 OK)"
                "\nERROR:x:boom\n");
    auto ws = app.websocket("/ws/_debug_log");
    // The first frame announces the filtered mode before any history is sent.
    EXPECT_EQ(next(*ws), (json{{"kind", "info"},
                               {"line", "[debug] streaming backend.log (filtered — polling noise hidden)"},
                               {"level", "INFO"}}));
    // Lines the app itself logs meanwhile may follow: look for ours in order.
    std::vector<json> seen;
    // Scans at most 200 frames for the given line and keeps every frame it reads. If the line
    // never comes, it returns a null json, which fails the comparison.
    auto read_until = [&](const std::string& line) {
        for (int i = 0; i < 200; ++i) {
            json e = next(*ws);
            seen.push_back(e);
            if (e["line"] == line) return e;
        }
        return json();
    };
    EXPECT_EQ(read_until("INFO:x:before"), (json{{"kind", "history"}, {"line", "INFO:x:before"}, {"level", "INFO"}}));
    EXPECT_EQ(read_until("ERROR:x:boom"), (json{{"kind", "history"}, {"line", "ERROR:x:boom"}, {"level", "ERROR"}}));
    // The history held one access line, so the suppression note counts 1.
    EXPECT_EQ(read_until("[debug] suppressed 1 polling lines from history — tap RAW to unfilter")["kind"], "info");
    append(app, "WARNING:x:later\n");
    // A line appended after connecting arrives as live, and WARNING is reported with the level
    // WARN.
    EXPECT_EQ(read_until("WARNING:x:later"), (json{{"kind", "live"}, {"line", "WARNING:x:later"}, {"level", "WARN"}}));
    // No frame read so far may carry the hidden /health access line.
    for (const auto& e : seen) EXPECT_EQ(e["line"].get<std::string>().find("GET /health"), std::string::npos);

    // Unfiltered, the access line comes right after ours (the app's own lines may come before).
    auto raw = app.websocket("/ws/_debug_log?raw=1");
    // The raw stream announces itself differently from the filtered one.
    EXPECT_EQ(next(*raw)["line"], "[debug] streaming backend.log (RAW — every line)");
    // Skips frames up to the test's first line. The frame after it must then be the access line
    // that the filtered stream hid.
    for (int i = 0; i < 200 && next(*raw)["line"] != "INFO:x:before"; ++i) {
    }
    EXPECT_NE(next(*raw)["line"].get<std::string>().find("GET /health"), std::string::npos);
}

TEST_F(DiagnosticsTest, ALanCallerWithoutTheTokenIsRefusedWithPolicyViolation) {
    AppHarness app;
    auto ws = app.websocket("/ws/_debug_log", AppHarness::lan());
    // The connection closes before any text frame is sent.
    EXPECT_FALSE(ws->read_text().has_value());
    // 1008 is the WebSocket close code for a policy violation.
    EXPECT_EQ(ws->close_code(), 1008);
    EXPECT_EQ(ws->close_reason(), "Missing or invalid token query parameter");
    // The same LAN caller with the token in the query is let through.
    auto paired = app.websocket("/ws/_debug_log?token=" + app.token(), AppHarness::lan());
    EXPECT_EQ(next(*paired)["kind"], "info");
}

// A canary for the promise that the bundle holds nothing the user wrote and no secret: the session's
// texts, a stored key, the app token and a pairing link go in; none comes out.
TEST_F(DiagnosticsTest, TheSupportBundleCarriesSettingsAndRedactedLogsButNoUserTextOrSecret) {
    const std::string stored_key = "canary-mistral-key-0123456789";
    // The key is set before the app starts and unset only after the bundle is built, so it is
    // available while the bundle is made.
    qv::set_env("MISTRAL_API_KEY", stored_key);
    AppHarness app;
    auto created = app.post("/sessions", json{{"title", "Canary-Title-7"}, {"topic", "Canary-Topic-7"},
                                              {"goal", "Canary-Goal-7"}, {"constraints", "Canary-Constraint-7"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json["id"];
    // The appended lines carry the stored key, a pairing link with the app token, an invalid byte,
    // and a plain last line.
    append(app, "WARNING:x:key " + stored_key + " refused\n" + "INFO:x:pair http://192.168.1.5:5173/?pair=" +
                    app.token() + "\n" + "INFO:x:stray \xff byte\n" + "INFO:x:last\n");

    // The request names one real session and one id that cannot be loaded. A tail of 5000 lines
    // reaches every appended line.
    auto answer = app.post("/support/context",
                           json{{"session_ids", {id, "01NOSUCHSESSION0000000000A"}}, {"include_sessions", true},
                                {"log_lines", 5000}});
    qv::set_env("MISTRAL_API_KEY", std::nullopt);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json& bundle = answer.json;
    std::vector<std::string> keys;
    for (const auto& [key, value] : bundle.items()) keys.push_back(key);
    // The bundle's top-level keys must come in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "version", "preferences", "sessions_summary", "sessions",
                                              "log_tail"}));
    EXPECT_TRUE(bundle["generated_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(bundle["version"]["backend"], QUORVANE_VERSION);
    EXPECT_TRUE(bundle["preferences"].contains("panel")) << bundle["preferences"];
    // total counts the stored sessions only, so the unknown id adds nothing to it.
    EXPECT_EQ(bundle["sessions_summary"]["total"], 1);
    ASSERT_EQ(bundle["sessions"].size(), 2u);
    EXPECT_EQ(bundle["sessions"][0]["status"], "briefed");
    // An id that fails to load gets an error entry in place of its record, and the bundle is still
    // built.
    EXPECT_EQ(bundle["sessions"][1], (json{{"id", "01NOSUCHSESSION0000000000A"}, {"error", "load_failed"}}));
    // The app's own lines may be in the file too: ours are found by their text.
    const auto& tail = bundle["log_tail"];
    auto has = [&](const std::string& line) { return std::find(tail.begin(), tail.end(), line) != tail.end(); };
    EXPECT_TRUE(has("WARNING:x:key [REDACTED] refused")) << tail;
    EXPECT_TRUE(has("INFO:x:pair http://192.168.1.5:5173/?pair=[REDACTED]")) << tail;
    // The invalid byte is replaced by the bytes shown instead of dropping or breaking the line.
    EXPECT_TRUE(has("INFO:x:stray \xEF\xBF\xBD byte")) << tail;
    EXPECT_TRUE(has("INFO:x:last")) << tail;

    // Each canary is searched for in the whole raw body, so it must be absent from every field,
    // not only from log_tail.
    for (const std::string canary : {std::string("Canary-Title-7"), std::string("Canary-Topic-7"),
                                     std::string("Canary-Goal-7"), std::string("Canary-Constraint-7"), stored_key,
                                     app.token()})
        EXPECT_EQ(answer.body.find(canary), std::string::npos) << canary;

    // Without include_sessions no session records are given, even when ids are named. A log_lines
    // of 0 gives an empty tail.
    auto without = app.post("/support/context", json{{"session_ids", {id}}, {"log_lines", 0}});
    EXPECT_EQ(without.json["sessions"], json::array());
    EXPECT_EQ(without.json["log_tail"], json::array());
    EXPECT_EQ(app.post("/support/context", json::object(), AppHarness::lan()).status, 401);
}

}  // namespace
}  // namespace qv
