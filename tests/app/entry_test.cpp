// Tests of the process entry as a separate process: a bad port stops it before anything starts, and
// SIGTERM ends a running server cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/settings/secret_store.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/panel_responder.hpp"
#include "tests/support/debate_rig.hpp"
#include "tests/support/test_client.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct Child {
    pid_t pid = -1;
    int stderr_fd = -1;
};

// Starts the server binary in `cwd` with exactly `env`, its standard error on a pipe.
Child start_server(const fs::path& cwd, const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = QUORVANE_BINARY;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(fds[0]);
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// wait_exit with a safety net: a process still alive after `limit` is killed and reported as -1.
int wait_exit_within(pid_t pid, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(20000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads standard error until a line holds `marker`; returns everything read. Empty on end of file.
std::string read_until(int fd, std::string_view marker) {
    std::string seen;
    char buffer[4096];
    while (seen.find(marker) == std::string::npos || seen.find('\n', seen.find(marker)) == std::string::npos) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return {};
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
}

// The port from the server's start-up line on its standard error.
unsigned short port_of_running_server(int stderr_fd) {
    const std::string err = read_until(stderr_fd, "Server running on http://127.0.0.1:");
    if (err.empty()) return 0;
    auto at = err.find("http://127.0.0.1:") + std::string_view("http://127.0.0.1:").size();
    return static_cast<unsigned short>(std::stoi(err.substr(at)));
}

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
                {"PATH", ""}};
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    std::map<std::string, std::string> env_;
};

TEST_F(EntryTest, NonNumericPortExitsBeforeTheServerStarts) {
    env_["QUORVANE_PORT"] = "eighty";
    Child child = start_server(root_, env_);
    ::close(child.stderr_fd);
    EXPECT_NE(wait_exit(child.pid), 0);
    // The application was never built: no token file in the working directory.
    EXPECT_FALSE(fs::exists(root_ / ".venv" / "auth.token"));
}

TEST_F(EntryTest, SigtermStopsARunningServer) {
    env_["QUORVANE_PORT"] = "0";
    Child child = start_server(root_, env_);
    std::string err = read_until(child.stderr_fd, "Server running on http://127.0.0.1:");
    ASSERT_FALSE(err.empty());
    auto at = err.find("http://127.0.0.1:") + std::string_view("http://127.0.0.1:").size();
    auto port = static_cast<unsigned short>(std::stoi(err.substr(at)));
    EXPECT_EQ(test::http_request(port, "GET", "/health").status, 200);
    EXPECT_TRUE(fs::exists(root_ / ".venv" / "auth.token"));
    EXPECT_TRUE(fs::exists(root_ / ".venv" / "logs" / "backend.log"));
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child.pid), 0);
    ::close(child.stderr_fd);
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
    Child child = start_server(root_, env_);
    const unsigned short port = port_of_running_server(child.stderr_fd);
    ASSERT_NE(port, 0);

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
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit_within(child.pid, std::chrono::seconds(30)), 0);
    ::close(child.stderr_fd);
}

}  // namespace
}  // namespace qv
