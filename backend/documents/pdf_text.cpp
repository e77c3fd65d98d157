// Spawning the PDF helper with an argument vector (never a shell), feeding it the PDF and reading
// its framed pages under the wall-time bound.
#include "backend/documents/pdf_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>

#include "backend/util/env.hpp"
#include "backend/util/resources.hpp"

extern char** environ;

namespace qv {

namespace fs = std::filesystem;

namespace {

std::mutex& limits_mutex() {
    static std::mutex m;
    return m;
}
std::optional<PdfLimits>& limits_override() {
    static std::optional<PdfLimits> value;
    return value;
}

std::optional<std::int64_t> positive_env(const char* name) {
    auto value = env_nonempty(name);
    if (!value) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size() || n <= 0) return std::nullopt;
    return n;
}

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

void open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw PdfExtractError(std::string("Cannot create a pipe: ") + std::strerror(errno));
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits for the child; its raw status.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

PdfLimits pdf_limits() {
    {
        std::lock_guard lock(limits_mutex());
        if (limits_override()) return *limits_override();
    }
    PdfLimits limits;
    if (auto mb = positive_env("QUORVANE_PDF_MAX_MEMORY_MB")) limits.address_space_bytes = std::uint64_t(*mb) << 20;
    if (auto s = positive_env("QUORVANE_PDF_CPU_SECONDS")) limits.cpu_seconds = static_cast<int>(*s);
    if (auto s = positive_env("QUORVANE_PDF_WALL_SECONDS")) limits.wall_time = std::chrono::seconds(*s);
    return limits;
}

void set_pdf_limits(std::optional<PdfLimits> limits) {
    std::lock_guard lock(limits_mutex());
    limits_override() = limits;
}

fs::path pdf_helper_path() {
    if (auto configured = env_nonempty("QUORVANE_PDFTEXT")) return fs::path(*configured);
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::vector<fs::path> candidates;
    if (!ec) candidates.push_back(self.parent_path() / PDF_HELPER_NAME);
    // resource_dir() is <build>/share/quorvane in a build tree and <prefix>/share/quorvane installed.
    const fs::path above_resources = (resource_dir() / ".." / "..").lexically_normal();
    candidates.push_back(above_resources / PDF_HELPER_NAME);
    candidates.push_back(above_resources / "bin" / PDF_HELPER_NAME);
    for (const auto& candidate : candidates) {
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return candidates.front();
}

std::string encode_page_frame(std::string_view page) {
    std::string out = std::to_string(page.size());
    out += '\n';
    out.append(page);
    return out;
}

std::vector<std::string> decode_page_frames(std::string_view output) {
    std::vector<std::string> pages;
    std::size_t pos = 0;
    while (pos < output.size()) {
        const auto newline = output.find('\n', pos);
        if (newline == std::string_view::npos) throw PdfExtractError("Malformed output of the PDF helper");
        std::size_t length = 0;
        auto [end, ec] = std::from_chars(output.data() + pos, output.data() + newline, length);
        if (ec != std::errc() || end != output.data() + newline || length > output.size() - newline - 1)
            throw PdfExtractError("Malformed output of the PDF helper");
        pages.emplace_back(output.substr(newline + 1, length));
        pos = newline + 1 + length;
    }
    return pages;
}

std::vector<std::string> extract_pdf_pages(std::string_view pdf, PdfExtractor extractor) {
    const PdfLimits limits = pdf_limits();
    const std::string helper = pdf_helper_path().string();
    const std::string memory_arg = std::to_string(limits.address_space_bytes);
    const std::string cpu_arg = std::to_string(limits.cpu_seconds);
    std::vector<std::string> args = {helper, "--max-memory", memory_arg, "--max-cpu-seconds", cpu_arg};
    if (extractor == PdfExtractor::mutool) args.push_back("--mutool");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Pipe in, out;
    open_pipe(in);
    open_pipe(out);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The server ignores SIGPIPE; the helper gets the default dispositions and an empty mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawn_rc = ::posix_spawn(&pid, helper.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawn_rc != 0)
        throw PdfExtractError("Cannot start the PDF helper " + helper + ": " + std::strerror(spawn_rc));
    in.read.reset();
    out.write.reset();
    set_nonblocking(in.write.get());
    set_nonblocking(out.read.get());

    const auto deadline = std::chrono::steady_clock::now() + limits.wall_time;
    std::string output;
    std::size_t written = 0;
    bool timed_out = false;
    char buffer[65536];
    while (true) {
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {out.read.get(), POLLIN, 0};
        const bool writing = in.write.get() >= 0;
        if (writing) fds[count++] = {in.write.get(), POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        const int ready = ::poll(fds, count, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(in.write.get(), pdf.data() + written, pdf.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A helper that stopped reading (it failed early) ends the feed; its exit status tells why.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == pdf.size()) in.write.reset();
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            const ssize_t n = ::read(out.read.get(), buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;  // end of output: the helper has finished or died
            }
        }
    }
    if (timed_out) ::kill(pid, SIGKILL);
    in.write.reset();
    out.read.reset();
    const int status = reap(pid);
    if (timed_out) throw PdfLimitExceeded("The PDF helper ran past its time limit");
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGXCPU || sig == SIGKILL) throw PdfLimitExceeded("The PDF helper ran past its CPU limit");
        throw PdfExtractError("The PDF helper ended with signal " + std::to_string(sig));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    switch (code) {
        case 0: return decode_page_frames(output);
        case PDF_EXIT_ENCRYPTED: throw PdfEncrypted("The PDF is encrypted");
        case PDF_EXIT_LIMIT: throw PdfLimitExceeded("The PDF helper ran out of memory");
        default: throw PdfExtractError("The PDF helper could not read the file (exit " + std::to_string(code) + ")");
    }
}

}  // namespace qv
