// Outbound gate speed: one 1 MB prompt (German prose, placeholders, ids and printed numbers, no
// personal data) scanned against 1000 registered originals, with the five patterns and the literal
// search timed apart, plus the table's one-pass replacement over the same text. Target: the whole
// scan well under 100 ms.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/privacy/outbound_gate.hpp"
#include "backend/privacy/privacy_mapping.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string prompt(std::size_t bytes) {
    const std::vector<std::string> samples{
        "PERSON_01 vertritt ORG_02 gegen PERSON_14 wegen der Rückabwicklung eines Kaufvertrags. ",
        "Die Größe der Stichprobe reicht nicht aus; außerdem fehlen Kontrollgruppen für ältere Patienten. ",
        "Message 01JQ8Z3M4K5N6P7R8S9T0VWXYZ scored 0.8734512093847561 in round 3 (composite 0.61). ",
        "Nach § 280 BGB und BGH V ZR 123/22 steht der Klägerin Schadensersatz zu; EuGH C-311/18. ",
        "\n\n## Round 4\n\n- **Claim 2**: supported by [1], [2]; confidence 0.72.\n",
        "Der Sachverständige von ORG_05 schätzt die Kosten auf 7.950,00 EUR (CASE_03, DOB_01). ",
    };
    std::string out;
    std::uint32_t state = 12345;
    while (out.size() < bytes) {
        state = state * 1103515245u + 12345u;
        out += samples[(state >> 16) % samples.size()];
    }
    return out;
}

}  // namespace

int main() {
    using namespace qv::privacy;
    const std::string text = prompt(1 << 20);
    std::vector<std::string> originals;
    PrivacyMapping mapping = PrivacyMapping::empty();
    for (int i = 0; i < 1000; ++i) {
        originals.push_back("Mandantin Nummer " + std::to_string(i) + " Kowalczyk-Brandt");
        mapping.add_entity(originals.back(), i % 2 == 0 ? "PERSON" : "ORG");
    }

    auto start = Clock::now();
    const OriginalsIndex index(originals);
    const double build_ms = ms_since(start);

    start = Clock::now();
    const auto hits = pattern_hits(text);
    const double patterns_ms = ms_since(start);

    start = Clock::now();
    const auto found = index.first_in(text);
    const double literals_ms = ms_since(start);

    start = Clock::now();
    const std::string mapped = apply_mapping(text, mapping);
    const double apply_ms = ms_since(start);

    std::printf("prompt %zu bytes, %zu originals\n", text.size(), originals.size());
    std::printf("%-28s %9.1f ms\n", "literal index build", build_ms);
    std::printf("%-28s %9.1f ms  (%zu hits)\n", "patterns (5, PCRE2 JIT)", patterns_ms, hits.size());
    std::printf("%-28s %9.1f ms  (%s)\n", "literals (Aho-Corasick)", literals_ms, found ? "hit" : "no hit");
    std::printf("%-28s %9.1f ms  (%s)\n", "apply_mapping (one pass)", apply_ms, mapped == text ? "unchanged" : "changed");
    std::printf("%-28s %9.1f ms  (target < 100 ms)\n", "gate total", build_ms + patterns_ms + literals_ms);
    return hits.empty() && !found ? 0 : 1;
}
