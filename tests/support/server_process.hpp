// The server program as a child process for tests that need a real process: start-up with an exact
// environment, the port read from its start-up line, signals, and its standard error collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace qv::test {

class ServerProcess {
public:
    // Runs in the forked child before exec; false ends the child with status 126. Only system calls
    // and prepared buffers belong here (the parent has threads).
    using ChildSetup = std::function<bool()>;

    // Starts `program` in `cwd` with exactly `env`; standard output goes to /dev/null, standard error
    // to a reader thread. Throws std::runtime_error when no pipe or child can be made.
    ServerProcess(const std::filesystem::path& program, const std::filesystem::path& cwd,
                  const std::map<std::string, std::string>& env, ChildSetup in_child = {});
    // Kills a child still running, and everything it started, and reaps it. The child runs in a
    // process group of its own.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The port from the start-up line. Throws std::runtime_error, with everything the program wrote,
    // when it ends or stays silent for `limit` first.
    unsigned short port(std::chrono::seconds limit = std::chrono::seconds(60));
    // The port from the nth start-up line (1 for the first), for a launcher that starts the program
    // again. Throws as port().
    unsigned short port_of_start(std::size_t nth, std::chrono::seconds limit = std::chrono::seconds(60));
    // Sends `signal` and waits for the exit: the exit status, 128 + the signal for a killed child, or
    // -1 when it outlived `limit` (then it is killed).
    int signal_and_wait(int signal, std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits for the child to end on its own; statuses as signal_and_wait.
    int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60));
    // Everything the program wrote to standard error so far.
    std::string error_output();
    pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string err_;
    bool closed_ = false;
};

}  // namespace qv::test
