// quorvane-pdftext: reads one PDF on stdin and writes each page's text on stdout as
// "<decimal byte count>\n<bytes>". It caps its own address space and CPU time first, so a hostile
// file costs at most those limits. Exit codes: 0 done, 2 unreadable, 3 encrypted, 4 out of memory,
// 64 bad arguments.
//
//   quorvane-pdftext --max-memory <bytes> --max-cpu-seconds <s> [--mutool]
//
// Default: poppler's physical layout, which keeps letterhead lines first and blank lines between
// paragraphs. With --mutool: `mutool draw -F txt` on a temporary copy, split at form feeds.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr int EXIT_UNREADABLE = 2;
constexpr int EXIT_ENCRYPTED = 3;
constexpr int EXIT_OUT_OF_MEMORY = 4;
constexpr int EXIT_USAGE = 64;

void ignore_poppler_message(const std::string&, void*) {}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_page(std::string_view text) {
    std::string frame = std::to_string(text.size());
    frame += '\n';
    frame.append(text);
    return write_all(STDOUT_FILENO, frame);
}

std::string read_all(int fd) {
    std::string data;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit limit{soft, hard};
    ::setrlimit(resource, &limit);
}

int run_poppler(const std::string& pdf) {
    poppler::set_debug_error_function(ignore_poppler_message, nullptr);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    if (!doc) return EXIT_UNREADABLE;
    if (doc->is_locked()) return EXIT_ENCRYPTED;
    const int count = doc->pages();
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        std::string text;
        if (page) {
            const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
            text.assign(utf8.begin(), utf8.end());
            // Each page's text ends in a form feed; the page boundary is the frame itself.
            while (!text.empty() && text.back() == '\f') text.pop_back();
        }
        if (!write_page(text)) return EXIT_UNREADABLE;
    }
    return 0;
}

int run_mutool(const std::string& pdf) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvane-pdftext-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return EXIT_UNREADABLE;
    const bool stored = write_all(fd, pdf);
    ::close(fd);
    if (!stored) {
        ::unlink(path.c_str());
        return EXIT_UNREADABLE;
    }
    int out[2];
    if (::pipe(out) != 0) {
        ::unlink(path.c_str());
        return EXIT_UNREADABLE;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = {"mutool", "draw", "-q", "-F", "txt", "-o", "-", path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The child inherits this process's limits.
    const int rc = ::posix_spawnp(&pid, "mutool", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::unlink(path.c_str());
        return EXIT_UNREADABLE;
    }
    const std::string text = read_all(out[0]);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::unlink(path.c_str());
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGXCPU || sig == SIGKILL) ::raise(SIGKILL);
        return EXIT_UNREADABLE;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return EXIT_UNREADABLE;
    // Each page ends in a form feed and a line break; what follows the last one is no page.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t ff = text.find('\f', start);
        const std::string_view page = std::string_view(text).substr(start, ff == std::string::npos ? std::string::npos : ff - start);
        if (ff == std::string::npos && page.find_first_not_of(" \n") == std::string_view::npos) break;
        if (!write_page(page)) return EXIT_UNREADABLE;
        if (ff == std::string::npos) break;
        start = ff + 1;
        if (start < text.size() && text[start] == '\n') ++start;
    }
    return 0;
}

bool parse_count(const char* text, unsigned long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long memory = 0, cpu = 0;
    bool mutool = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--mutool") {
            mutool = true;
        } else if (arg == "--max-memory" && i + 1 < argc) {
            if (!parse_count(argv[++i], memory)) return EXIT_USAGE;
        } else if (arg == "--max-cpu-seconds" && i + 1 < argc) {
            if (!parse_count(argv[++i], cpu)) return EXIT_USAGE;
        } else {
            return EXIT_USAGE;
        }
    }
    if (memory == 0 || cpu == 0) return EXIT_USAGE;
    // Both libraries chatter on stderr about damaged files; nobody reads it.
    if (const int null_fd = ::open("/dev/null", O_WRONLY); null_fd >= 0) {
        ::dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }
    set_limit(RLIMIT_AS, memory, memory);
    // The soft limit sends SIGXCPU, the hard one a second later SIGKILL.
    set_limit(RLIMIT_CPU, cpu, cpu + 1);
    set_limit(RLIMIT_CORE, 0, 0);
    try {
        const std::string pdf = read_all(STDIN_FILENO);
        return mutool ? run_mutool(pdf) : run_poppler(pdf);
    } catch (const std::bad_alloc&) {
        return EXIT_OUT_OF_MEMORY;
    } catch (...) {
        return EXIT_UNREADABLE;
    }
}
