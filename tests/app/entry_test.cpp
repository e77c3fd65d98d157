// Tests of the process entry as a separate process: a bad port stops it before anything starts, and
// SIGTERM ends a running server cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <map>
#include <string>

#include "backend/settings/secret_store.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/panel_responder.hpp"
#include "tests/support/debate_rig.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/test_client.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-entry-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // No PATH: the browser opener is never found, so no browser opens during tests.
        env_ = {{"HOME", root_.string()},
                {"QUORVANE_HOST", "127.0.0.1"},
                {"QUORVANE_DATA_DIR", (root_ / "data").string()},
                {"QUORVANE_FRONTEND_DIST", (root_ / "no-frontend").string()},
                {"QUORVANE_KEYCHAIN", "off"},
                // The start-up update check asks a closed loopback port instead of the release site.
                {"QRVN_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/manifest.json"},
                {"PATH", ""}};
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    std::map<std::string, std::string> env_;
};

TEST_F(EntryTest, NonNumericPortExitsBeforeTheServerStarts) {
    env_["QUORVANE_PORT"] = "eighty";
    test::ServerProcess child(QUORVANE_BINARY, root_, env_);
    EXPECT_NE(child.wait_exit(), 0);
    // The application was never built: no token file in the working directory.
    EXPECT_FALSE(fs::exists(root_ / ".venv" / "auth.token"));
}

TEST_F(EntryTest, SigtermStopsARunningServer) {
    env_["QUORVANE_PORT"] = "0";
    test::ServerProcess child(QUORVANE_BINARY, root_, env_);
    const unsigned short port = child.port();
    EXPECT_EQ(test::http_request(port, "GET", "/health").status, 200);
    EXPECT_TRUE(fs::exists(root_ / ".venv" / "auth.token"));
    EXPECT_TRUE(fs::exists(root_ / ".venv" / "logs" / "backend.log"));
    EXPECT_EQ(child.signal_and_wait(SIGTERM), 0);
}

TEST_F(EntryTest, StopAndSigtermEndAStalledFirstModelDownload) {
    // The panel answers through the vendor fakes; the model hub accepts the download and never sends
    // a byte, so the run's first consensus score waits on the encoder's download.
    fakes::ScriptedPanel panel;
    fakes::AnthropicFake anthropic;
    fakes::OpenAiFake openai;
    anthropic.set_responder(fakes::panel_responder(panel));
    openai.set_responder(fakes::panel_responder(panel));
    fakes::FakeServer hub;
    hub.script("GET", "/", fakes::FakeReply::hang(), fakes::PathMatch::prefix);

    fs::create_directories(root_ / "data" / "config");
    std::ofstream(root_ / "data" / "config" / "user_settings.yaml") << test::RIG_PANEL_YAML;
    env_["QUORVANE_PORT"] = "0";
    env_["QUORVANE_ANTHROPIC_BASE_URL"] = anthropic.base_url();
    env_["QUORVANE_OPENAI_BASE_URL"] = openai.base_url();
    env_["QUORVANE_MODEL_HUB_BASE_URL"] = hub.base_url();
    env_[std::string(key_env_var("anthropic"))] = "test-key-anthropic";
    env_[std::string(key_env_var("openai"))] = "test-key-openai";
    test::ServerProcess child(QUORVANE_BINARY, root_, env_);
    const unsigned short port = child.port();

    const auto created = test::http_request(port, "POST", "/sessions",
                                            R"({"title": "Bridge", "topic": "Build it?", "goal": "Decide"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json["id"];
    ASSERT_EQ(test::http_request(port, "POST", "/sessions/" + id + "/run").json["started"], true);
    ASSERT_TRUE(hub.wait_for_requests(1, std::chrono::seconds(60)));

    // The stop answers although the download it interrupted is still hanging.
    const auto stopped = test::http_request(port, "POST", "/sessions/" + id + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(stopped.json, (json{{"cancelled", true}}));
    EXPECT_EQ(test::http_request(port, "GET", "/sessions/" + id + "/run/status").json["running"], false);

    // SIGTERM ends the process although a worker is still inside the download.
    EXPECT_EQ(child.signal_and_wait(SIGTERM, std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace qv
