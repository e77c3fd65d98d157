// Multi-string search (Aho-Corasick over bytes): every occurrence of any of many literal strings in
// one pass over a text, however many strings there are. The privacy table's replacement and the
// outbound gate's search for registered originals both run on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::privacy {

struct LiteralMatch {
    std::size_t begin = 0;  // byte offsets into the searched text, [begin, end)
    std::size_t end = 0;
    std::size_t pattern = 0;  // index into the matcher's patterns
};

class LiteralMatcher {
public:
    LiteralMatcher();
    // Builds the automaton over `patterns`; empty ones are ignored (they never match).
    explicit LiteralMatcher(const std::vector<std::string>& patterns);

    bool empty() const noexcept { return pattern_count_ == 0; }

    // Every occurrence of every pattern, overlapping ones included, ordered by end offset (then by
    // descending length).
    std::vector<LiteralMatch> find_all(std::string_view text) const;

    // Calls `visit(match)` for each occurrence in order of end offset until it returns false.
    template <typename Visit>
    void scan(std::string_view text, Visit&& visit) const;

private:
    struct Node {
        std::vector<std::pair<std::uint8_t, std::int32_t>> next;  // sorted by byte
        std::int32_t fail = 0;
        std::int32_t output = -1;       // pattern ending here, or -1
        std::int32_t output_link = -1;  // nearest node on the fail chain that ends a pattern
        std::uint32_t depth = 0;
    };
    std::int32_t child(std::int32_t node, std::uint8_t byte) const;
    std::int32_t step(std::int32_t state, std::uint8_t byte) const;

    std::vector<Node> nodes_;
    std::vector<std::int32_t> root_next_;  // dense transitions of the root: most bytes stay there
    std::size_t pattern_count_ = 0;
};

template <typename Visit>
void LiteralMatcher::scan(std::string_view text, Visit&& visit) const {
    if (pattern_count_ == 0) return;
    std::int32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        state = step(state, static_cast<std::uint8_t>(text[i]));
        for (std::int32_t node = nodes_[state].output >= 0 ? state : nodes_[state].output_link; node >= 0;
             node = nodes_[node].output_link) {
            const auto& n = nodes_[node];
            const LiteralMatch match{i + 1 - n.depth, i + 1, static_cast<std::size_t>(n.output)};
            if (!visit(match)) return;
        }
    }
}

}  // namespace qv::privacy
