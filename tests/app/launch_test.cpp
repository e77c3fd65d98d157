// Tests of scripts/launch.sh with the real server: a restart from the page brings the server back
// (and a debate cut off by it resumes), a shutdown ends the launcher, and a signal to the launcher
// stops the server for good even with a restart pending.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <fstream>
#include <map>
#include <string>

#include "tests/fakes/panel_responder.hpp"
#include "tests/fakes/scripted_panel.hpp"
#include "tests/fakes/vendor_fakes.hpp"
#include "tests/fakes/voyage_fake.hpp"
#include "tests/support/debate_rig.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/test_client.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path LAUNCHER = fs::path(QUORVANE_FIXTURES_DIR).parent_path().parent_path() / "scripts" / "launch.sh";

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-launch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The launcher needs rm and nothing else: no browser opener is on this PATH.
        fs::create_directories(root_ / "bin");
        fs::create_symlink("/bin/rm", root_ / "bin" / "rm");
        env_ = {{"HOME", root_.string()},
                {"PATH", (root_ / "bin").string()},
                {"QUORVANE_PROGRAM", QUORVANE_BINARY},
                {"QUORVANE_HOST", "127.0.0.1"},
                {"QUORVANE_PORT", "0"},
                {"QUORVANE_DATA_DIR", (root_ / "data").string()},
                {"QUORVANE_FRONTEND_DIST", (root_ / "no-frontend").string()},
                {"QUORVANE_KEYCHAIN", "off"},
                {"QRVN_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/manifest.json"}};
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path marker() const { return root_ / ".qrvn-restart-requested"; }

    fs::path root_;
    std::map<std::string, std::string> env_;
};

TEST_F(LaunchTest, RestartBringsTheServerBackAndShutdownEndsTheLauncher) {
    test::ServerProcess launcher(LAUNCHER, root_, env_);
    const unsigned short first = launcher.port_of_start(1);
    const auto restart = test::http_request(first, "POST", "/system/restart");
    ASSERT_EQ(restart.status, 200) << restart.body;
    EXPECT_EQ(restart.json["status"], "restarting");

    const unsigned short second = launcher.port_of_start(2);
    EXPECT_EQ(test::http_request(second, "GET", "/health").status, 200);
    EXPECT_FALSE(fs::exists(marker())) << "the launcher took the marker";

    EXPECT_EQ(test::http_request(second, "POST", "/system/shutdown").json["status"], "shutting_down");
    EXPECT_EQ(launcher.wait_exit(30s), 0) << launcher.error_output();
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(LaunchTest, ASignalToTheLauncherStopsTheServerForGoodEvenWithARestartPending) {
    test::ServerProcess launcher(LAUNCHER, root_, env_);
    launcher.port_of_start(1);
    std::ofstream(marker()).close();
    EXPECT_EQ(launcher.signal_and_wait(SIGTERM, 30s), 0) << launcher.error_output();
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(launcher.error_output().find("launch.sh: restarting"), std::string::npos);
}

TEST_F(LaunchTest, ADebateCutOffByARestartResumesOnTheNewServer) {
    fakes::ScriptedPanel panel;
    fakes::AnthropicFake anthropic;
    fakes::OpenAiFake openai;
    fakes::VoyageFake voyage;
    anthropic.set_responder(fakes::panel_responder(panel));
    openai.set_responder(fakes::panel_responder(panel));
    // The Skeptic's first position never comes, so the run is still in Phase 1 when the restart
    // cuts it off.
    fakes::SeatScript stuck;
    stuck.position.failure = fakes::Failure::hang;
    panel.set_seat("Skeptic", stuck);
    std::promise<void> asked;
    std::once_flag once;
    panel.on_call([&](const fakes::ScriptedCall& call) {
        if (call.kind == fakes::CallKind::phase1 && call.seat == "Skeptic")
            std::call_once(once, [&] { asked.set_value(); });
    });

    fs::create_directories(root_ / "data" / "config");
    std::ofstream(root_ / "data" / "config" / "user_settings.yaml")
        << test::RIG_PANEL_YAML << "embeddings:\n  provider: voyage\n  model: voyage-3\nconsensus:\n  max_rounds: 2\n";
    env_["QUORVANE_ANTHROPIC_BASE_URL"] = anthropic.base_url();
    env_["QUORVANE_OPENAI_BASE_URL"] = openai.base_url();
    env_["QUORVANE_VOYAGE_BASE_URL"] = voyage.base_url();
    env_["ANTHROPIC_API_KEY"] = "test-key-anthropic";
    env_["OPENAI_API_KEY"] = "test-key-openai";
    env_["VOYAGE_API_KEY"] = "test-key-voyage";
    test::ServerProcess launcher(LAUNCHER, root_, env_);
    const unsigned short first = launcher.port_of_start(1);

    const auto created = test::http_request(first, "POST", "/sessions",
                                            R"({"title": "Bridge", "topic": "Build it?", "goal": "Decide"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json["id"];
    ASSERT_EQ(test::http_request(first, "POST", "/sessions/" + id + "/run").json["started"], true);
    ASSERT_EQ(asked.get_future().wait_for(60s), std::future_status::ready);

    ASSERT_EQ(test::http_request(first, "POST", "/system/restart").status, 200);
    const unsigned short second = launcher.port_of_start(2);
    const auto status = test::http_request(second, "GET", "/sessions/" + id + "/run/status");
    EXPECT_EQ(status.json["running"], false);
    EXPECT_EQ(status.json["session_status"], "paused") << launcher.error_output();

    // The Skeptic answers now, and the run started again on the new server finishes the debate.
    panel.set_seat("Skeptic", fakes::SeatScript{});
    test::WsClient phase(second, "/ws/" + id + "/phase");
    ASSERT_EQ(test::http_request(second, "POST", "/sessions/" + id + "/run").json["started"], true);
    std::string last;
    for (;;) {
        const std::optional<std::string> frame = phase.read_text(120s);
        ASSERT_TRUE(frame) << "phase channel closed after " << last;
        const json event = json::parse(*frame);
        if (event.contains("kind") || !event.contains("status")) continue;
        last = event["status"];
        if (last == "concluded" || last == "paused" || last == "phase1_blocked" || last == "clarification_pause") break;
    }
    EXPECT_EQ(last, "concluded") << launcher.error_output();
    EXPECT_EQ(launcher.signal_and_wait(SIGTERM, 30s), 0);
}

}  // namespace
}  // namespace qv
