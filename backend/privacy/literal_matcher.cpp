// Aho-Corasick construction (trie, then breadth-first fail and output links) and the search.
#include "backend/privacy/literal_matcher.hpp"

#include <algorithm>
#include <deque>

namespace qv::privacy {

// Node 0 is the root; root_next_ is a dense 256-entry table of the root's edges, where 0 means
// stay at the root.
LiteralMatcher::LiteralMatcher() : nodes_(1), root_next_(256, 0) {}

// Builds the trie first, then the fail links; empty patterns are skipped and neither stored nor
// counted.
LiteralMatcher::LiteralMatcher(const std::vector<std::string>& patterns) : LiteralMatcher() {
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const std::string& pattern = patterns[p];
        if (pattern.empty()) continue;
        std::int32_t node = 0;
        for (const char c : pattern) {
            const auto byte = static_cast<std::uint8_t>(c);
            std::int32_t next = child(node, byte);
            if (next < 0) {
                next = static_cast<std::int32_t>(nodes_.size());
                Node fresh;
                fresh.depth = nodes_[node].depth + 1;
                nodes_.push_back(std::move(fresh));
                auto& edges = nodes_[node].next;
                // Keeps edges sorted by byte so child can binary search; pairing the byte with -1
                // finds its place, as -1 sorts before any node index.
                edges.insert(std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::int32_t{-1})),
                             {byte, next});
            }
            node = next;
        }
        // A repeated pattern keeps its first index.
        if (nodes_[node].output < 0) nodes_[node].output = static_cast<std::int32_t>(p);
        // Counts every non-empty pattern, repeats included.
        ++pattern_count_;
    }
    for (const auto& [byte, next] : nodes_[0].next) root_next_[byte] = next;

    // Breadth-first order sets each node's fail link before its children need it, since fail
    // targets are shallower.
    std::deque<std::int32_t> queue;
    for (const auto& edge : nodes_[0].next) queue.push_back(edge.second);
    while (!queue.empty()) {
        const std::int32_t node = queue.front();
        queue.pop_front();
        for (const auto& [byte, next] : nodes_[node].next) {
            std::int32_t fail = nodes_[node].fail;
            std::int32_t target = -1;
            while (true) {
                // Walks the parent's fail chain for the longest suffix this byte extends, using
                // the dense table at the root.
                target = fail == 0 ? root_next_[byte] : child(fail, byte);
                if (target >= 0 || fail == 0) break;
                fail = nodes_[fail].fail;
            }
            // Keeps a node from failing to itself; without a target it fails to the root.
            if (target < 0 || target == next) target = 0;
            nodes_[next].fail = target;
            // Points to the nearest node on the fail chain that ends a pattern, so every pattern
            // ending at a position can be reached.
            nodes_[next].output_link = nodes_[target].output >= 0 ? target : nodes_[target].output_link;
            queue.push_back(next);
        }
    }
}

std::int32_t LiteralMatcher::child(std::int32_t node, std::uint8_t byte) const {
    const auto& edges = nodes_[node].next;
    const auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::int32_t{-1}));
    return it != edges.end() && it->first == byte ? it->second : -1;
}

// Follows fail links until some node has an edge for the byte; at the root the dense table
// answers, giving 0 when no pattern starts with it.
std::int32_t LiteralMatcher::step(std::int32_t state, std::uint8_t byte) const {
    while (state != 0) {
        const std::int32_t next = child(state, byte);
        if (next >= 0) return next;
        state = nodes_[state].fail;
    }
    return root_next_[byte];
}

// Collects each match that scan hands to the callback, in that order.
std::vector<LiteralMatch> LiteralMatcher::find_all(std::string_view text) const {
    std::vector<LiteralMatch> matches;
    scan(text, [&](const LiteralMatch& match) {
        matches.push_back(match);
        return true;
    });
    return matches;
}

}  // namespace qv::privacy
