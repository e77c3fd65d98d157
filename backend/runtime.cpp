// Runtime facts and the browser opener. The browser is opened from a plain thread with an argument
// vector (never a shell), its output discarded and its failure ignored: a missing opener must not
// disturb the server.
#include "backend/runtime.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "backend/util/env.hpp"

extern char** environ;

namespace qv::runtime {

namespace fs = std::filesystem;

namespace {

struct SearchPath {
    std::mutex mutex;
    std::vector<fs::path> folders;
};

SearchPath& search_path() {
    static SearchPath path;
    return path;
}

fs::path own_program_file() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

void open_browser_now(const std::string& url) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = opener;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

}  // namespace

bool is_bundled() {
#ifdef QUORVANE_PACKAGED_BUILD
    return true;
#else
    return own_program_file().string().find("/Applications/") != std::string::npos;
#endif
}

std::string build_mode_label() {
    if (own_program_file().string().find("/Applications/") != std::string::npos) return "installed build";
    if (is_bundled()) return "signed bundle";
    return "dev (source)";
}

fs::path backend_log_path() {
    if (auto configured = env_nonempty("QRVN_BACKEND_LOG")) return expand_user(*configured);
    if (is_bundled()) return app_support_dir() / "logs" / "backend.log";
    std::error_code ec;
    return fs::current_path(ec) / ".venv" / "logs" / "backend.log";
}

std::optional<fs::path> local_ml_dir() {
    if (!env_nonempty("HOME")) return std::nullopt;
    fs::path dir = app_support_dir() / "ml";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

void prepare_local_ml_search_path() {
    auto dir = local_ml_dir();
    if (!dir) return;
    auto& path = search_path();
    std::lock_guard lock(path.mutex);
    std::erase(path.folders, *dir);
    path.folders.insert(path.folders.begin(), *dir);
}

std::vector<fs::path> local_ml_search_path() {
    auto& path = search_path();
    std::lock_guard lock(path.mutex);
    return path.folders;
}

void open_browser_later(std::string url, std::chrono::milliseconds delay) {
    try {
        std::thread([url = std::move(url), delay] {
            std::this_thread::sleep_for(delay);
            open_browser_now(url);
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no browser: the user opens it by hand.
    }
}

}  // namespace qv::runtime
