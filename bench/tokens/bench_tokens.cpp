// Token counter speed: loading the rank table, one million spaces (one pre-tokenizer piece, the worst
// case for the merge), and per kind of text (prose, JSON, code, multilingual, emoji, invalid UTF-8,
// man pages) our encoder next to npm tiktoken, alternating within one run so that the machine's other
// load falls on both sides alike; the ids of both are compared on every text.
//
//   bench_tokens [repeats [MB per kind [kind]]]     (defaults 5, 1 and every kind)
//
// The reference runs when node is on the PATH and tiktoken is installed in
// QUORVANE_TIKTOKEN_DIR (default build/bench-cache/tiktoken):
//   mkdir -p build/bench-cache/tiktoken && cd build/bench-cache/tiktoken && npm init -y && npm install tiktoken@1.0.22
#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "backend/context/token_counter.hpp"
#include "backend/util/env.hpp"
#include "backend/util/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A fixed pseudo-random sequence, so every run measures the same texts.
struct Lcg {
    std::uint32_t state = 12345;
    std::uint32_t next() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    }
    template <typename T>
    const T& pick(const std::vector<T>& v) { return v[next() % v.size()]; }
};

std::string fill(std::size_t bytes, const std::function<void(std::string&, Lcg&)>& add) {
    std::string out;
    Lcg rng;
    while (out.size() < bytes) add(out, rng);
    return out;
}

const std::vector<std::string> ENGLISH{
    "the", "panel", "reviewed", "evidence", "again", "and", "two", "of", "models", "changed", "their",
    "positions", "because", "a", "study", "from", "2019", "shows", "that", "sample", "was", "too", "small",
    "however", "moderator", "asked", "for", "clarification", "on", "whether", "results", "generalise",
    "beyond", "original", "population", "which", "remains", "disputed", "among", "reviewers", "consensus",
    "is", "not", "yet", "reached", "although", "most", "arguments", "converge", "towards", "cautious", "view"};

std::string prose(std::size_t bytes) {
    return fill(bytes, [](std::string& out, Lcg& rng) {
        const std::size_t words = 8 + rng.next() % 14;
        for (std::size_t i = 0; i < words; ++i) {
            std::string w = rng.pick(ENGLISH);
            if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            out += w;
            out += i + 1 == words ? (rng.next() % 5 == 0 ? "? " : ". ") : (rng.next() % 9 == 0 ? ", " : " ");
        }
        if (rng.next() % 6 == 0) out += "\n\n";
    });
}

std::string json_text(std::size_t bytes) {
    return fill(bytes, [](std::string& out, Lcg& rng) {
        qv::json record = qv::json::object();
        record["id"] = "01HZX" + std::to_string(rng.next());
        record["round"] = static_cast<int>(rng.next() % 12);
        record["seat"] = rng.pick(ENGLISH);
        record["score"] = static_cast<double>(rng.next() % 10000) / 997.0;
        record["speculation"] = rng.next() % 2 == 0;
        qv::json claims = qv::json::array();
        for (std::uint32_t i = 0, n = rng.next() % 4; i < n; ++i)
            claims.push_back({{"text", rng.pick(ENGLISH) + " " + rng.pick(ENGLISH) + " " + rng.pick(ENGLISH)},
                              {"weight", static_cast<int>(rng.next() % 100)}});
        record["claims"] = claims;
        record["parent"] = nullptr;
        out += record.dump(rng.next() % 2 == 0 ? 2 : -1);
        out += ",\n";
    });
}

std::string code(std::size_t bytes) {
    const std::vector<std::string> lines{
        "int main(int argc, char** argv) {\n",
        "    for (std::size_t i = 0; i < values.size(); ++i) total += values[i] * 2;\n",
        "    if (auto it = index.find(key); it != index.end()) return it->second;\n",
        "    return std::accumulate(v.begin(), v.end(), 0LL);\n",
        "}\n\n",
        "def score(claims, weights=None):\n",
        "\tif not claims:\n\t\treturn 0.0\n",
        "    return sum(w * c.value for c, w in zip(claims, weights or [1] * len(claims)))\n",
        "const result = await fetch(`${base}/api/v1/sessions/${id}`, { method: 'POST' });\n",
        "    // TODO(review): handle the 0x1F error code before retrying\n",
        "#include <vector>\n#include \"backend/util/json.hpp\"\n",
        "        self.cache[key] = [x ** 2 for x in range(n) if x % 3 != 0]\n",
        "    let mut buf = Vec::with_capacity(4096); buf.extend_from_slice(&data[..len]);\n",
    };
    return fill(bytes, [&](std::string& out, Lcg& rng) { out += rng.pick(lines); });
}

std::string multilingual(std::size_t bytes) {
    const std::vector<std::vector<std::string>> languages{
        {"Größe", "der", "Stichprobe", "reicht", "nicht", "aus", "außerdem", "fehlen", "Kontrollgruppen", "für",
         "ältere", "Patienten", "Übersicht"},
        {"les", "résultats", "de", "l'étude", "ne", "sont", "pas", "généralisables", "à", "l'ensemble", "des",
         "élèves", "français"},
        {"результаты", "исследования", "показывают", "что", "выборка", "была", "слишком", "маленькой", "и",
         "нужны", "новые", "данные"},
        {"τα", "αποτελέσματα", "της", "μελέτης", "δείχνουν", "ότι", "το", "δείγμα", "ήταν", "μικρό"},
        {"النتائج", "تشير", "إلى", "أن", "العينة", "كانت", "صغيرة", "جدا", "ويجب", "إعادة", "الدراسة"},
        {"परिणाम", "बताते", "हैं", "कि", "नमूना", "बहुत", "छोटा", "था", "और", "अधिक", "डेटा", "चाहिए"},
        {"ผลการศึกษา", "แสดงให้เห็นว่า", "กลุ่มตัวอย่าง", "มีขนาดเล็ก", "เกินไป"},
        {"我们需要在会议之前完成这份报告", "并核对所有引用的数据", "样本太小", "结论尚不确定"},
        {"日本語のテキストも少し含めます", "会議の前に報告書を完成させる必要があります", "データを確認してください"},
        {"결과는", "표본이", "너무", "작았다는", "것을", "보여줍니다", "추가", "연구가", "필요합니다"},
    };
    return fill(bytes, [&](std::string& out, Lcg& rng) {
        const auto& words = rng.pick(languages);
        const std::size_t n = 5 + rng.next() % 10;
        for (std::size_t i = 0; i < n; ++i) {
            out += rng.pick(words);
            out += i + 1 == n ? "。 " : " ";
        }
        if (rng.next() % 5 == 0) out += "\n";
    });
}

std::string emoji(std::size_t bytes) {
    const std::vector<std::string> pieces{
        "🎉", "👍🏽", "👨‍👩‍👧‍👦", "🇩🇪", "🇺🇸", "❤️", "🔥🔥🔥", "😂", "🙏🏻", "✅", "🚀", "👩🏾‍💻", "🏳️‍🌈", "ok", " ", " ", "!",
        "great", "\n", "😅😅", "🤖", "📈📉", "🧪"};
    return fill(bytes, [&](std::string& out, Lcg& rng) { out += rng.pick(pieces); });
}

// Mixed prose, multilingual text and emoji with about one byte in 40 replaced by a stray byte
// (continuation bytes, lead bytes without their tail, bytes that never occur in UTF-8).
std::string invalid_utf8(std::size_t bytes) {
    std::string text = prose(bytes / 3) + multilingual(bytes / 3) + emoji(bytes / 3);
    Lcg rng;
    for (std::size_t i = rng.next() % 40; i < text.size(); i += 1 + rng.next() % 80)
        text[i] = static_cast<char>(0x80 + rng.next() % 0x80);
    return text;
}

// Synthetic roff source, for machines without man pages.
std::string roff_source(std::size_t bytes) {
    const std::vector<std::string> lines{
        ".TH QVTOOL 1 \"December 2026\" \"qvtool 1.4\" \"User Commands\"\n",
        ".SH NAME\nqvtool \\- run a panel over a prompt\n",
        ".SH SYNOPSIS\n.B qvtool\n[\\fB\\-v\\fR]\n[\\fB\\-\\-rounds\\fR \\fIN\\fR]\n[\\fIfile\\fR ...]\n",
        "\\fBqvtool\\fP reads each \\fIfile\\fP and writes the result to standard output.\n",
        ".TP\n.BR \\-o \", \" \\-\\-output =\\fIpath\\fR\nWrite to \\fIpath\\fR instead of standard output.\n",
        ".PP\nThe exit status is 0 on success, 1 if an error occurred, and 2 for \\(lqusage\\(rq errors.\n",
    };
    return fill(bytes, [&](std::string& out, Lcg& rng) { out += rng.pick(lines); });
}

// Man pages as a reader sees them (formatted at 80 columns: indentation, justified blank runs,
// hyphens), rendered once by man(1) and kept in the bench cache; roff source where man is missing.
std::string man_pages(std::size_t bytes) {
    const fs::path cache = fs::path(QUORVANE_BENCH_CACHE_DIR) / "man-pages.txt";
    std::string text;
    if (std::ifstream in(cache, std::ios::binary); in) text.assign(std::istreambuf_iterator<char>(in), {});
    const char* pages[] = {"bash", "ls", "grep", "sed", "find", "tar", "curl", "git", "ssh", "gcc", "cmake", "perf",
                           "rsync", "openssl", "make", "gdb", "valgrind", "ps", "man", "systemd"};
    if (text.size() < bytes) {
        text.clear();
        for (const char* page : pages) {
            const std::string command = std::string("MANWIDTH=80 man -P cat ") + page + " 2>/dev/null";
            FILE* pipe = ::popen(command.c_str(), "r");
            if (!pipe) break;
            char buf[65536];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
            ::pclose(pipe);
            if (text.size() >= bytes) break;
        }
        if (text.size() < bytes) return roff_source(bytes);
        fs::create_directories(cache.parent_path());
        std::ofstream(cache, std::ios::binary) << text;
    }
    // Cut at a line end so the cut never splits a character.
    const std::size_t end = text.find('\n', bytes);
    return text.substr(0, end == std::string::npos ? text.size() : end + 1);
}

struct Kind {
    const char* name;
    std::string text;
    fs::path file;
};

struct Answer {
    double ms = 0;
    std::size_t count = 0;
    std::string hash;
};

std::string fnv_hash(const std::vector<std::uint32_t>& ids) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint32_t id : ids) {
        for (int s = 0; s < 32; s += 8) {
            h ^= (id >> s) & 0xFF;
            h *= 0x100000001b3ull;
        }
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// npm tiktoken in a node child, asked one text at a time over a pipe.
class Reference {
public:
    static std::unique_ptr<Reference> start(const fs::path& module_dir) {
        if (!fs::exists(module_dir / "node_modules" / "tiktoken")) return nullptr;
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return nullptr;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        const std::string script = std::string(QUORVANE_SOURCE_DIR) + "/bench/tokens/tiktoken_reference.mjs";
        const std::string dir = module_dir.string();
        std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                                const_cast<char*>(dir.c_str()), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        if (rc != 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            return nullptr;
        }
        auto ref = std::unique_ptr<Reference>(new Reference);
        ref->pid_ = pid;
        ref->in_ = ::fdopen(to_child[1], "w");
        ref->out_ = ::fdopen(from_child[0], "r");
        const std::string hello = ref->read_line();
        if (hello.empty()) return nullptr;
        ref->version_ = qv::parse_json(hello).value("version", std::string("?"));
        return ref;
    }
    ~Reference() {
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    Answer encode(const fs::path& file) {
        std::fprintf(in_, "%s\n", file.c_str());
        std::fflush(in_);
        const auto reply = qv::parse_json(read_line());
        return {reply["ms"].get<double>(), reply["count"].get<std::size_t>(), reply["hash"].get<std::string>()};
    }
    const std::string& version() const { return version_; }

private:
    Reference() = default;
    std::string read_line() {
        std::string line;
        for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
        return line;
    }
    pid_t pid_ = 0;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    std::string version_;
};

Answer ours(const std::string& text) {
    const auto& encoder = *qv::context::shared_token_counter().encoder();
    const auto start = Clock::now();
    const auto ids = encoder.encode(text);
    const double ms = ms_since(start);
    return {ms, ids.size(), fnv_hash(ids)};
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;
    const double mb = argc >= 3 ? std::max(0.01, std::atof(argv[2])) : 1.0;
    const auto start = Clock::now();
    if (!qv::context::shared_token_counter().encoder()) {
        std::fprintf(stderr, "rank table not found: %s\n", qv::context::default_rank_file().c_str());
        return 1;
    }
    std::printf("bench_tokens: cl100k_base table loaded in %.1f ms\n", ms_since(start));
    {
        const std::string spaces(1'000'000, ' ');
        const Answer a = ours(spaces);
        std::printf("1 M spaces: %zu tokens in %.1f ms\n", a.count, a.ms);
    }

    const auto bytes = static_cast<std::size_t>(mb * 1024 * 1024);
    const fs::path dir = fs::temp_directory_path() / ("qv-bench-tokens-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<Kind> kinds{{"prose", prose(bytes), {}},           {"JSON", json_text(bytes), {}},
                            {"code", code(bytes), {}},             {"multilingual", multilingual(bytes), {}},
                            {"emoji", emoji(bytes), {}},           {"invalid UTF-8", invalid_utf8(bytes), {}},
                            {"man pages", man_pages(bytes), {}}};
    if (argc >= 4) {
        std::erase_if(kinds, [&](const Kind& k) { return k.name != std::string_view(argv[3]); });
        if (kinds.empty()) {
            std::fprintf(stderr, "no kind named %s\n", argv[3]);
            return 2;
        }
    }
    for (auto& k : kinds) {
        k.file = dir / (std::to_string(&k - kinds.data()) + ".txt");
        std::ofstream(k.file, std::ios::binary) << k.text;
    }

    const fs::path module_dir = qv::env_nonempty("QUORVANE_TIKTOKEN_DIR").value_or(
        (fs::path(QUORVANE_BENCH_CACHE_DIR) / "tiktoken").string());
    auto reference = Reference::start(module_dir);
    if (reference) {
        std::printf("reference: npm tiktoken %s (node), %d alternating runs per kind, medians\n",
                    reference->version().c_str(), repeats);
    } else {
        std::printf("reference: not run (needs node and tiktoken in %s; see the top of bench_tokens.cpp)\n",
                    module_dir.c_str());
    }

    std::vector<std::vector<double>> ours_ms(kinds.size()), ref_ms(kinds.size()), ratios(kinds.size());
    std::vector<std::size_t> tokens(kinds.size());
    bool all_identical = true;
    for (int r = -1; r < repeats; ++r) {  // round -1 warms both sides up and checks the ids
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            const Answer a = ours(kinds[k].text);
            tokens[k] = a.count;
            if (!reference) {
                if (r >= 0) ours_ms[k].push_back(a.ms);
                continue;
            }
            const Answer b = reference->encode(kinds[k].file);
            if (r < 0) {
                if (a.count != b.count || a.hash != b.hash) {
                    all_identical = false;
                    std::printf("  %s: ids differ (ours %zu tokens, reference %zu)\n", kinds[k].name, a.count, b.count);
                }
                continue;
            }
            ours_ms[k].push_back(a.ms);
            ref_ms[k].push_back(b.ms);
            ratios[k].push_back(b.ms / a.ms);
        }
    }

    std::printf("%-14s %9s %9s %10s %8s %11s %8s %8s\n", "kind", "bytes", "tokens", "ours ms", "MB/s", "tiktoken ms",
                "speed-up", "(range)");
    double ours_total = 0, ref_total = 0;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const double o = median(ours_ms[k]);
        ours_total += o;
        std::printf("%-14s %9zu %9zu %10.1f %8.1f", kinds[k].name, kinds[k].text.size(), tokens[k], o,
                    kinds[k].text.size() / (o / 1000.0) / 1e6);
        if (reference) {
            const double t = median(ref_ms[k]);
            ref_total += t;
            const auto [lo, hi] = std::minmax_element(ratios[k].begin(), ratios[k].end());
            std::printf(" %11.1f %7.2fx %4.1f-%.1f", t, median(ratios[k]), *lo, *hi);
        }
        std::printf("\n");
    }
    if (reference) {
        std::printf("all kinds: ours %.1f ms, tiktoken %.1f ms, %.2fx; ids %s\n", ours_total, ref_total,
                    ref_total / ours_total, all_identical ? "identical on every kind" : "DIFFER");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return all_identical ? 0 : 1;
}
