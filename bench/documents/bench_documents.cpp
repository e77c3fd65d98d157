// bench_documents [pages]: reading a generated PDF (default 200 pages) with parse_bytes (helper
// process, clean-up) against `pdftotext -layout` and `mutool draw -F txt` on the same file, best of 7
// each, in wall time and in the CPU time of the child processes; then add_document of the parsed
// text with a stand-in embedder (no model), best of 7.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/documents/document_store.hpp"
#include "backend/documents/parsing.hpp"
#include "tests/support/pdf_writer.hpp"
#include "backend/util/env.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int REPEATS = 7;

struct Timing {
    double wall_ms = 1e300;
    double child_cpu_ms = 1e300;
};

double children_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Timing best_of(const std::function<void()>& work) {
    Timing best;
    for (int i = 0; i < REPEATS; ++i) {
        const double cpu0 = children_cpu_ms();
        const auto t0 = Clock::now();
        work();
        const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        best.wall_ms = std::min(best.wall_ms, wall);
        best.child_cpu_ms = std::min(best.child_cpu_ms, children_cpu_ms() - cpu0);
    }
    return best;
}

// Runs a program with its output thrown away and waits for it.
void run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
}

std::string page_text(int page) {
    std::string text = "Praxis Dr. Beispiel\nHauptstrasse 12, 10115 Berlin\n\n";
    for (int line = 0; line < 40; ++line)
        text += "Page " + std::to_string(page) + " line " + std::to_string(line) +
                ": measured value 4.2 mmol/l, reference 3.5 to 5.0, stable since March.\n";
    return text + "\nSeite " + std::to_string(page) + " von 200";
}

void print(const char* what, const Timing& t) {
    std::printf("%-34s wall %8.1f ms   child CPU %8.1f ms\n", what, t.wall_ms, t.child_cpu_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 200;
    const fs::path dir = fs::temp_directory_path() / ("qv-bench-documents-" + std::to_string(getpid()));
    fs::create_directories(dir);
    qv::set_env("QUORVANE_KEYCHAIN", "off");
    std::vector<std::string> texts;
    for (int p = 1; p <= pages; ++p) texts.push_back(page_text(p));
    const std::string pdf = qv::test::make_text_pdf(texts);
    const fs::path file = dir / "bench.pdf";
    std::ofstream(file, std::ios::binary) << pdf;
    std::printf("%d-page PDF, %zu bytes; best of %d\n", pages, pdf.size(), REPEATS);

    qv::ParsedDocument parsed;
    const Timing ours = best_of([&] { parsed = qv::parse_bytes("bench.pdf", "application/pdf", pdf); });
    const Timing poppler = best_of([&] { run_program({"pdftotext", "-layout", file.string(), "-"}); });
    const Timing mutool = best_of([&] { run_program({"mutool", "draw", "-q", "-F", "txt", "-o", "-", file.string()}); });
    print("parse_bytes (helper + clean-up)", ours);
    print("pdftotext -layout", poppler);
    print("mutool draw -F txt", mutool);
    std::printf("parse_bytes / pdftotext: wall %.2fx, child CPU %.2fx (target at most 1.3x)\n",
                ours.wall_ms / poppler.wall_ms, ours.child_cpu_ms / poppler.child_cpu_ms);
    std::printf("text: %zu characters, %lld letterhead lines removed\n", parsed.char_count(),
                static_cast<long long>(parsed.cleanup_stats ? parsed.cleanup_stats->letterhead_lines_removed : 0));

    qv::Persistence store(dir / "data");
    store.create_session(qv::json{{"id", "BENCH"}});
    qv::EmbedTexts embed = [](std::vector<std::string> chunk_texts) -> qv::awaitable<std::vector<qv::Embedding>> {
        co_return std::vector<qv::Embedding>(chunk_texts.size(), qv::Embedding(1024, 0.03125));
    };
    const qv::DocumentStore docs(store, embed);
    std::size_t chunks = 0;
    const Timing add = best_of([&] {
        boost::asio::io_context ioc{1};
        auto done = boost::asio::co_spawn(ioc, docs.add_document("BENCH", parsed), boost::asio::use_future);
        ioc.run();
        chunks = static_cast<std::size_t>(done.get().document.chunk_count);
    });
    std::printf("%-34s wall %8.1f ms   (%zu chunks, 1024-dim vectors)\n", "add_document (stand-in embedder)", add.wall_ms,
                chunks);
    fs::remove_all(dir);
    return 0;
}
