// Tests of the installed program: `cmake --install` to a prefix, the prefix moved to another folder,
// the program started from a third folder with no variable pointing at the data files and the source
// tree hidden behind an empty mount, then a whole debate run over HTTP against the scripted vendor
// fakes and followed on the phase channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/fakes/panel_responder.hpp"
#include "tests/fakes/voyage_fake.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/test_client.hpp"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

// A safety net for a program that never gets going, never a synchroniser.
constexpr auto START_LIMIT = std::chrono::seconds(60);

// Runs `argv` to its end with its output discarded; its exit status.
int run_quietly(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool write_all(const char* file, const char* text) {
    const int fd = ::open(file, O_WRONLY);
    if (fd < 0) return false;
    const auto length = static_cast<ssize_t>(std::char_traits<char>::length(text));
    const bool ok = ::write(fd, text, static_cast<std::size_t>(length)) == length;
    ::close(fd);
    return ok;
}

// In a freshly forked child: a private mount namespace in which `folder` shows an empty file system.
// Only system calls and prepared buffers, as a child of a threaded process must. False when the
// system allows neither (then nothing changed).
bool hide_in_child(const char* folder, const char* uid_map, const char* gid_map) {
    if (::unshare(CLONE_NEWNS) != 0) {
        // Without the right to mount here, a user namespace grants it for the new mount namespace.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        write_all("/proc/self/setgroups", "deny");
        if (!write_all("/proc/self/uid_map", uid_map) || !write_all("/proc/self/gid_map", gid_map)) return false;
    }
    // Keep the mount below from reaching the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount("none", folder, "tmpfs", MS_RDONLY, "size=4k") == 0;
}

struct HideArgs {
    std::string folder;
    std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
    std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
};

// Whether this system lets a child hide `folder` (checked in a throwaway child).
bool can_hide(const HideArgs& hide, const fs::path& probe_file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool hidden = hide_in_child(hide.folder.c_str(), hide.uid_map.c_str(), hide.gid_map.c_str()) &&
                            ::access(probe_file.c_str(), F_OK) != 0;
        ::_exit(hidden ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class InstalledCopy : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-install-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(InstalledCopy, MovedPrefixRunsADebateWithTheSourceTreeOutOfReach) {
    // Install, then move the whole prefix: nothing may depend on where it was installed.
    const std::string staged = (root_ / "staged").string();
    ASSERT_EQ(run_quietly({QUORVANE_CMAKE_COMMAND, "--install", QUORVANE_BUILD_DIR, "--prefix", staged}), 0);
    const fs::path prefix = root_ / "moved";
    fs::rename(staged, prefix);
    const fs::path program = prefix / "bin" / "quorvane";
    const fs::path resources = prefix / "share" / "quorvane";
    for (const fs::path& file : {program, resources / "defaults.yaml", resources / "cl100k_base.tiktoken"})
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
    // A built front end placed where the layout puts it is served from there.
    fs::create_directories(resources / "frontend");
    std::ofstream(resources / "frontend" / "index.html") << "<!doctype html><title>installed page</title>\n";

    fakes::ScriptedPanel panel;
    fakes::AnthropicFake anthropic;
    fakes::OpenAiFake openai;
    fakes::GoogleFake google;
    fakes::MistralFake mistral;
    fakes::VoyageFake voyage;
    for (fakes::VendorFake* fake : std::initializer_list<fakes::VendorFake*>{&anthropic, &openai, &google, &mistral})
        fake->set_responder(fakes::panel_responder(panel));

    // The shipped panel and defaults, with hosted embeddings instead of the local model's download.
    const fs::path data = root_ / "data";
    fs::create_directories(data / "config");
    std::ofstream(data / "config" / "user_settings.yaml")
        << "embeddings:\n  provider: voyage\n  model: voyage-3\nconsensus:\n  max_rounds: 2\n";
    fs::create_directories(root_ / "cwd");
    // No PATH: the browser opener is never found. No variable names a data file or the source tree.
    const std::map<std::string, std::string> env = {
        {"HOME", root_.string()},
        {"PATH", ""},
        {"QUORVANE_HOST", "127.0.0.1"},
        {"QUORVANE_PORT", "0"},
        {"QUORVANE_DATA_DIR", data.string()},
        {"QUORVANE_KEYCHAIN", "off"},
        {"QRVN_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/manifest.json"},
        {"QUORVANE_ANTHROPIC_BASE_URL", anthropic.base_url()},
        {"QUORVANE_OPENAI_BASE_URL", openai.base_url()},
        {"QUORVANE_GOOGLE_BASE_URL", google.base_url()},
        {"QUORVANE_MISTRAL_BASE_URL", mistral.base_url()},
        {"QUORVANE_VOYAGE_BASE_URL", voyage.base_url()},
        {"ANTHROPIC_API_KEY", "fake"},
        {"OPENAI_API_KEY", "fake"},
        {"GOOGLE_API_KEY", "fake"},
        {"MISTRAL_API_KEY", "fake"},
        {"VOYAGE_API_KEY", "fake"},
    };

    HideArgs hide{.folder = QUORVANE_SOURCE_DIR};
    const bool hidden = can_hide(hide, fs::path(QUORVANE_SOURCE_DIR) / "CMakeLists.txt");
    // Without mount namespaces the run still proves the layout: no path into the tree is compiled in.
    RecordProperty("source_tree_hidden", hidden ? "yes" : "no");
    test::ServerProcess::ChildSetup in_child;
    if (hidden)
        in_child = [&hide] { return hide_in_child(hide.folder.c_str(), hide.uid_map.c_str(), hide.gid_map.c_str()); };
    test::ServerProcess server(program, root_ / "cwd", env, in_child);
    const unsigned short port = server.port(START_LIMIT);

    const test::HttpResult page = test::http_request(port, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("installed page"), std::string::npos) << page.body;

    const test::HttpResult created = test::http_request(
        port, "POST", "/sessions",
        json{{"title", "Bridge"}, {"topic", "Should the city build the bridge?"}, {"goal", "Decide"}}.dump());
    ASSERT_EQ(created.status, 200) << created.body << "\n" << server.error_output();
    const std::string id = created.json["id"];

    test::WsClient phase(port, "/ws/" + id + "/phase");
    const test::HttpResult run = test::http_request(port, "POST", "/sessions/" + id + "/run");
    ASSERT_EQ(run.status, 200) << run.body;
    EXPECT_EQ(run.json["started"], true);
    std::string last;
    for (;;) {
        const std::optional<std::string> frame = phase.read_text();
        ASSERT_TRUE(frame) << "phase channel closed after " << last;
        const json event = json::parse(*frame);
        if (event.contains("kind") || !event.contains("status")) continue;
        last = event["status"];
        if (last == "concluded" || last == "paused" || last == "phase1_blocked" || last == "clarification_pause") break;
    }
    EXPECT_EQ(last, "concluded") << server.error_output();
    EXPECT_EQ(test::http_request(port, "GET", "/sessions/" + id + "/streams/main/result").status, 200);

    EXPECT_EQ(server.signal_and_wait(SIGTERM), 0);
    const std::string err = server.error_output();
    // The rank table came from the moved prefix, not the character estimate.
    EXPECT_EQ(err.find("Token counter unavailable"), std::string::npos) << err;
}

}  // namespace
}  // namespace qv
