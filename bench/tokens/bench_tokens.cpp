// Token counter speed: loading the rank table, about 1 MB of mixed text, and one million spaces
// (one pre-tokenizer piece, the worst case for the merge).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/context/token_counter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Prose, German, CJK, emoji, numbers and code, picked in a fixed pseudo-random order.
std::string mixed_text(std::size_t bytes) {
    const std::vector<std::string> samples{
        "The panel reviewed the evidence again, and two of the models changed their positions. ",
        "Die Größe der Stichprobe reicht nicht aus; außerdem fehlen Kontrollgruppen für ältere Patienten. ",
        "我们需要在会议之前完成这份报告，并核对所有引用的数据。",
        "日本語のテキストも少し含めます。",
        "Results 🎉👍🏽 look fine — but 3 of 17 runs failed at 12:04:55.120Z (error code 0x1F). ",
        "int main(int argc, char** argv) {\n    for (auto& x : v) { total += x * 2; }\n    return 0;\n}\n",
        "\n\n## Findings\n\n- **Claim 1**: supported by [1], [2].\n- Claim 2: disputed.\n",
        "    indented   text\twith\ttabs   and   runs   of   blanks\n",
        "I'm sure they'll see it; we've said it's fine, haven't we? ",
        "1234567890 3.14159265358979 2,718,281 -42 ",
    };
    std::string out;
    std::uint32_t state = 12345;
    while (out.size() < bytes) {
        state = state * 1103515245u + 12345u;
        out += samples[(state >> 16) % samples.size()];
    }
    return out;
}

void measure(const char* name, const std::string& text) {
    const auto start = Clock::now();
    const std::size_t tokens = qv::context::count_tokens(text);
    const double ms = ms_since(start);
    std::printf("%-22s %9zu bytes %8zu tokens %9.1f ms %12.0f tokens/s %7.2f MB/s\n", name, text.size(), tokens, ms,
                tokens / (ms / 1000.0), text.size() / (ms / 1000.0) / 1e6);
}

}  // namespace

int main() {
    const auto start = Clock::now();
    if (!qv::context::shared_token_counter().encoder()) {
        std::fprintf(stderr, "rank table not found: %s\n", qv::context::default_rank_file().c_str());
        return 1;
    }
    std::printf("bench_tokens: cl100k_base table loaded in %.1f ms\n", ms_since(start));
    measure("mixed text (~1 MB)", mixed_text(1 << 20));
    measure("1 M spaces", std::string(1'000'000, ' '));
    return 0;
}
