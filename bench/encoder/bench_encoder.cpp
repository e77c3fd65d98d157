// Encoder speed. Without arguments: milliseconds per 512-token text and per batch of 20 such chunks
// for the tiny test model and, when QUORVANE_BGE_M3_DIR names a folder with the real model's files,
// for that model. With --full-size [folder]: a random model of the real size against the plain-torch
// reference forward pass (full_size_reference.py beside this file) on the same token ids and thread
// count and OpenBLAS kernels: time per chunk of both (the best of a few passes, as the machine may
// be shared, each side's best of batched and one-by-one), their ratio, the largest difference and the
// lowest cosine, and the memory the encoder holds.
#include <cblas.h>
#include <errno.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/encoder/sentence_encoder.hpp"
#include "backend/util/env.hpp"
#include "backend/util/json.hpp"
#include "backend/util/log.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FULL_SIZE_CHUNKS = 8;
constexpr int FULL_SIZE_TOKENS = 512;
constexpr int FULL_SIZE_PASSES = 2;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A prose text far longer than 512 tokens; the tokenizer cuts it to the configured maximum.
std::string chunk_text(int index) {
    std::string text = "Chunk " + std::to_string(index) + ". ";
    for (int i = 0; i < 20; ++i) {
        text += "The panel weighed evidence from several documents before it agreed on a position; ";
        text += "Die Mitglieder diskutieren die Frage, bis sie sich einig sind. ";
    }
    return text;
}

double average_ms(qv::SentenceEncoder& encoder, const std::vector<std::string>& texts, int repeats) {
    encoder.encode(texts);  // warm-up: page in the mapped weights
    auto start = Clock::now();
    for (int i = 0; i < repeats; ++i) encoder.encode(texts);
    return ms_since(start) / repeats;
}

void run(const std::string& label, const std::string& model_name, qv::SentenceEncoderOptions options, int repeats) {
    options.max_length = 512;
    auto start = Clock::now();
    auto encoder = qv::load_sentence_encoder(model_name, options);
    const double load_ms = ms_since(start);
    std::vector<std::string> chunks;
    for (int i = 0; i < 20; ++i) chunks.push_back(chunk_text(i));
    const auto& c = encoder->config();
    std::printf("%s (%zu layers, hidden %zu): load %.0f ms, one %zu-token text %.2f ms, batch of 20 chunks %.2f ms\n",
                label.c_str(), c.num_hidden_layers, c.hidden_size, load_ms, encoder->token_ids(chunks[0]).size(),
                average_ms(*encoder, {chunks[0]}, repeats), average_ms(*encoder, chunks, std::max(1, repeats / 10)));
}

int run_tiny_and_user_model() {
    const auto cache = fs::temp_directory_path() / ("qv-bench-encoder-" + std::to_string(::getpid()));
    qv::SentenceEncoderOptions tiny;
    tiny.cache_dir = cache;
    tiny.local_dir = fs::path(QUORVANE_FIXTURES_DIR) / "encoder";
    run("bench_encoder tiny test model", "tiny/xlmr", tiny, 50);

    auto real = qv::sentence_encoder_options_from_env();
    if (real.local_dir) {
        real.cache_dir = cache;
        run("bench_encoder BGE-M3 from " + real.local_dir->string(), "BAAI/bge-m3", real, 3);
    } else {
        std::printf("bench_encoder: set QUORVANE_BGE_M3_DIR to a folder with BGE-M3's files to time the real model; "
                    "bench_encoder --full-size compares a random full-size model with the torch reference\n");
    }
    std::error_code ec;
    fs::remove_all(cache, ec);
    return 0;
}

// Runs the program with these arguments (no shell) in this process's environment, so with the same
// OpenBLAS kernel choice, and waits; true when it exited with 0.
bool run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A "VmHWM"/"VmRSS" line of /proc/self/status in MiB, or -1.
double status_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(prefix)) return std::stod(line.substr(prefix.size())) / 1024.0;
    }
    return -1;
}

// Restarts the peak-memory count, so that the peak reported is the encoding's, not the conversion's.
bool reset_peak_memory() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

qv::json read_json_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return qv::parse_json(s.str());
}

// Runs the torch reference (it writes <dir>/reference.json) and returns what it wrote.
qv::json run_reference(const fs::path& dir, int threads) {
    const std::string script = std::string(QUORVANE_SOURCE_DIR) + "/bench/encoder/full_size_reference.py";
    if (!run_program({"/usr/bin/python3", script, dir.string(), std::to_string(threads), std::to_string(FULL_SIZE_CHUNKS),
                      std::to_string(FULL_SIZE_TOKENS), std::to_string(FULL_SIZE_PASSES)})) {
        throw std::runtime_error("the torch reference failed (it needs python3-torch and python3-sentencepiece)");
    }
    return read_json_file(dir / "reference.json");
}

// Matrix-product FLOPs of one pass over `tokens` tokens (2 per multiply-add): per layer the four
// attention projections (8·T·H²), the two feed-forward products (4·T·H·F) and the two attention
// products, scores and weighted values (4·T²·H). Element-wise steps are not counted; the full last
// layer is, although ours computes only the first token's rows there (about 3% fewer).
double pass_flops(const qv::XlmrConfig& c, double tokens) {
    const double H = static_cast<double>(c.hidden_size), F = static_cast<double>(c.intermediate_size);
    return static_cast<double>(c.num_hidden_layers) *
           (8 * tokens * H * H + 4 * tokens * H * F + 4 * tokens * tokens * H);
}

// This machine's peak single-precision rate, read at run time: the cores this process may use, the
// highest clock the kernel reports, the widest vector the processor has (AVX-512, AVX2 or SSE) and
// two fused multiply-adds per cycle and core (two FMA units, as on current x86 server cores).
struct Peak {
    int cores = 1;
    double ghz = 0;
    int lanes = 4;
    const char* vector = "SSE";
    double flops() const { return cores * ghz * 1e9 * lanes * 2 /* FMA */ * 2 /* units */; }
};

Peak machine_peak() {
    Peak p;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) p.cores = CPU_COUNT(&set);
    if (std::ifstream max("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"); max) {
        double khz = 0;
        if (max >> khz) p.ghz = khz / 1e6;
    }
    if (p.ghz == 0) {
        std::ifstream info("/proc/cpuinfo");
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("cpu MHz")) {
                p.ghz = std::max(p.ghz, std::stod(line.substr(line.find(':') + 1)) / 1000.0);
            }
        }
    }
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        p.lanes = 16;
        p.vector = "AVX-512";
    } else if (__builtin_cpu_supports("avx2")) {
        p.lanes = 8;
        p.vector = "AVX2";
    }
    return p;
}

int run_full_size(const fs::path& dir) {
    const int threads = openblas_get_num_threads();
    const std::string kernels = openblas_get_corename();
    std::printf("bench_encoder --full-size: model folder %s, %d threads (OpenBLAS and torch), OpenBLAS kernels %s, "
                "%d chunks of %d token ids (random ids, no tokenizer), best of %d passes\n",
                dir.c_str(), threads, kernels.c_str(), FULL_SIZE_CHUNKS, FULL_SIZE_TOKENS, FULL_SIZE_PASSES);
    std::fflush(stdout);
    const qv::json reference = run_reference(dir, threads);
    const auto ids = reference["ids"].get<std::vector<std::vector<std::int32_t>>>();
    const auto want = reference["vectors"].get<std::vector<std::vector<float>>>();
    const double torch_batched_ms = reference["seconds_per_chunk_batched"].get<double>() * 1000.0;
    const double torch_single_ms = reference["seconds_per_chunk_one_by_one"].get<double>() * 1000.0;
    const double torch_ms = std::min(torch_batched_ms, torch_single_ms);

    qv::SentenceEncoderOptions options;
    options.cache_dir = dir / "converted";
    options.local_dir = dir;
    auto start = Clock::now();
    auto encoder = qv::load_sentence_encoder("random/xlmr-full-size", options);
    const double load_ms = ms_since(start);
    const double load_peak = status_mib("VmHWM");
    const bool reset = reset_peak_memory();

    encoder->encode_ids({ids.front()});  // warm-up: page in the mapped weights
    std::vector<std::vector<float>> got;
    double ours_batched_ms = 1e300, ours_single_ms = 1e300;
    for (int pass = 0; pass < FULL_SIZE_PASSES; ++pass) {
        start = Clock::now();
        got = encoder->encode_ids(ids);
        ours_batched_ms = std::min(ours_batched_ms, ms_since(start) / static_cast<double>(ids.size()));
    }
    for (int pass = 0; pass < FULL_SIZE_PASSES; ++pass) {
        start = Clock::now();
        for (const auto& chunk : ids) encoder->encode_ids({chunk});
        ours_single_ms = std::min(ours_single_ms, ms_since(start) / static_cast<double>(ids.size()));
    }
    const double ours_ms = std::min(ours_batched_ms, ours_single_ms);

    double max_diff = 0, min_cosine = 1;
    for (std::size_t i = 0; i < got.size(); ++i) {
        double dot = 0, a = 0, b = 0;
        for (std::size_t k = 0; k < got[i].size(); ++k) {
            max_diff = std::max(max_diff, static_cast<double>(std::fabs(got[i][k] - want[i][k])));
            dot += static_cast<double>(got[i][k]) * want[i][k];
            a += static_cast<double>(got[i][k]) * got[i][k];
            b += static_cast<double>(want[i][k]) * want[i][k];
        }
        min_cosine = std::min(min_cosine, dot / std::sqrt(a * b));
    }
    std::uintmax_t weights = 0;
    for (const auto& entry : fs::recursive_directory_iterator(options.cache_dir)) {
        if (entry.path().filename() == "model.safetensors") weights = entry.file_size();
    }
    std::printf("  torch %s: %.0f ms per %d-token chunk (batched %.0f ms, one by one %.0f ms)\n",
                reference["torch"].get<std::string>().c_str(), torch_ms, FULL_SIZE_TOKENS, torch_batched_ms,
                torch_single_ms);
    std::printf("  ours: %.0f ms per %d-token chunk (batched %.0f ms, one by one %.0f ms; load %.0f ms); "
                "ours / torch = %.2f\n",
                ours_ms, FULL_SIZE_TOKENS, ours_batched_ms, ours_single_ms, load_ms, ours_ms / torch_ms);
    std::printf("  max abs difference %.3g, lowest cosine to the reference %.7f\n", max_diff, min_cosine);
    const Peak peak = machine_peak();
    const double flops = pass_flops(encoder->config(), FULL_SIZE_TOKENS);
    const double rate = flops / (ours_ms / 1000.0), torch_rate = flops / (torch_ms / 1000.0);
    std::printf("  %.0f GFLOP of matrix products per pass; ours %.1f GFLOP/s, torch %.1f GFLOP/s; peak of this CPU "
                "%.1f GFLOP/s (%d cores x %.2f GHz x %d %s lanes x 2 FMA x 2 units): ours %.1f%%, torch %.1f%% "
                "(OpenBLAS kernels %s)\n",
                flops / 1e9, rate / 1e9, torch_rate / 1e9, peak.flops() / 1e9, peak.cores, peak.ghz, peak.lanes,
                peak.vector, 100.0 * rate / peak.flops(), 100.0 * torch_rate / peak.flops(), kernels.c_str());
    std::printf("  memory: weights file %.0f MiB; peak RSS %s %.0f MiB, RSS now %.0f MiB (peak through loading %.0f MiB)\n",
                mib(weights), reset ? "while encoding" : "of the process", status_mib("VmHWM"), status_mib("VmRSS"),
                load_peak);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qv::set_log_level(qv::LogLevel::warning);
    try {
        if (argc >= 2 && std::strcmp(argv[1], "--full-size") == 0) {
            return run_full_size(argc >= 3 ? fs::path(argv[2]) : fs::path(QUORVANE_BENCH_CACHE_DIR) / "encoder-full-size");
        }
        if (argc >= 2) {
            std::fprintf(stderr, "usage: bench_encoder [--full-size [model folder]]\n");
            return 2;
        }
        return run_tiny_and_user_model();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_encoder: %s\n", e.what());
        return 1;
    }
}
