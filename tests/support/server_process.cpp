// The server program as a child process (see server_process.hpp).
#include "tests/support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace qv::test {

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& program, const std::filesystem::path& cwd,
                             const std::map<std::string, std::string>& env, ChildSetup in_child) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    const std::string folder = cwd.string();
    char* argv[] = {path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // A group of its own, so that whatever the program starts (a launcher's server) ends with it.
        ::setpgid(0, 0);
        ::dup2(fds[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        if (in_child && !in_child()) ::_exit(126);
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        ::execve(path.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            std::lock_guard lock(mutex_);
            err_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    });
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
}

unsigned short ServerProcess::port(std::chrono::seconds limit) { return port_of_start(1, limit); }

unsigned short ServerProcess::port_of_start(std::size_t nth, std::chrono::seconds limit) {
    static constexpr std::string_view MARKER = "Server running on http://127.0.0.1:";
    // Where the nth start-up line's port begins once that line is complete, else npos.
    auto nth_port_at = [&]() -> std::size_t {
        std::size_t at = std::string::npos;
        for (std::size_t i = 0, from = 0; i < nth; ++i, from = at + MARKER.size()) {
            at = err_.find(MARKER, from);
            if (at == std::string::npos) return at;
        }
        return err_.find(' ', at + MARKER.size()) == std::string::npos ? std::string::npos : at + MARKER.size();
    };
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(lock, limit, [&] { return closed_ || nth_port_at() != std::string::npos; });
    const auto at = nth_port_at();
    if (!seen || at == std::string::npos) throw std::runtime_error("the server did not start:\n" + err_);
    return static_cast<unsigned short>(std::stoi(err_.substr(at)));
}

int ServerProcess::signal_and_wait(int signal, std::chrono::seconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return wait_exit(limit);
}

int ServerProcess::wait_exit(std::chrono::seconds limit) {
    if (pid_ <= 0) return -1;
    // A safety net for a child that never ends, not a synchroniser: polled, then killed.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        ::usleep(20000);
    }
    pid_ = -1;
    return exit_code(status);
}

std::string ServerProcess::error_output() {
    std::lock_guard lock(mutex_);
    return err_;
}

}  // namespace qv::test
