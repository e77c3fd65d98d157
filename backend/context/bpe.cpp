// cl100k_base encoding: flat open-addressing rank tables, the pre-tokenizer (a table-driven scan of
// the pattern's common pieces, PCRE2 for the rest) and a merge that takes the lowest-ranked adjacent
// pair first (leftmost on ties), by scanning short spans and through a priority queue for long ones.
#include "backend/context/bpe.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>

#include "backend/context/pair_queue.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/utf32.hpp"

namespace qv::context {

namespace {

constexpr std::uint32_t NO_RANK = std::numeric_limits<std::uint32_t>::max();

// The reference pattern reads \s as Unicode White_Space. PCRE2's \s also matches U+180E, which
// left Unicode's White_Space long ago, so the class is spelled out; \S is its complement.
constexpr std::string_view WHITE_SPACE =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// The reference's letter and number classes follow Unicode 16.0; PCRE2 10.42 knows Unicode 14.0.
// These are the letters (L) and numbers (N) assigned in between, added to PCRE2's \p{L} and \p{N}.
constexpr std::string_view LETTER =
    R"(\p{L})"
    R"(\x{1C89}-\x{1C8A}\x{A7CB}-\x{A7CD}\x{A7DA}-\x{A7DC}\x{105C0}-\x{105F3})"
    R"(\x{10D4A}-\x{10D65}\x{10D6F}-\x{10D85}\x{10EC2}-\x{10EC4}\x{1123F}-\x{11240})"
    R"(\x{11380}-\x{11389}\x{1138B}\x{1138E}\x{11390}-\x{113B5}\x{113B7}\x{113D1}\x{113D3})"
    R"(\x{11BC0}-\x{11BE0}\x{11F02}\x{11F04}-\x{11F10}\x{11F12}-\x{11F33}\x{1342F})"
    R"(\x{13441}-\x{13446}\x{13460}-\x{143FA}\x{16100}-\x{1611D}\x{16D40}-\x{16D6C})"
    R"(\x{18CFF}\x{1B132}\x{1B155}\x{1DF25}-\x{1DF2A}\x{1E030}-\x{1E06D}\x{1E4D0}-\x{1E4EB})"
    R"(\x{1E5D0}-\x{1E5ED}\x{1E5F0}\x{2B739}\x{2EBF0}-\x{2EE5D}\x{31350}-\x{323AF})";
constexpr std::string_view NUMBER =
    R"(\p{N})"
    R"(\x{10D40}-\x{10D49}\x{116D0}-\x{116E3}\x{11BF0}-\x{11BF9}\x{11F50}-\x{11F59})"
    R"(\x{16130}-\x{16139}\x{16D70}-\x{16D79}\x{1CCF0}-\x{1CCF9}\x{1D2C0}-\x{1D2D3})"
    R"(\x{1E4F0}-\x{1E4F9}\x{1E5F1}-\x{1E5FA})";

// The cl100k_base split: contractions, words with one leading non-letter, up to three digits,
// punctuation runs with their line ends, line-end runs, blank runs that leave the last blank to the
// next word, other blank runs.
std::string cl100k_pattern() {
    const std::string ws(WHITE_SPACE), l(LETTER), n(NUMBER);
    return "(?i:'s|'t|'re|'ve|'m|'ll|'d)"
           "|[^\\r\\n" + l + n + "]?[" + l + "]+"
           "|[" + n + "]{1,3}"
           "| ?[^" + ws + l + n + "]+[\\r\\n]*"
           "|[" + ws + "]*[\\r\\n]+"
           "|[" + ws + "]+(?![^" + ws + "])"
           "|[" + ws + "]+";
}

// A word at a time (the table's long tokens and the pieces looked up whole run from 9 to over 100
// bytes, where a byte-wise hash showed in profiles), finished with a multiply-shift mix.
std::uint64_t hash_bytes(std::string_view s) {
    std::uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    if (i < s.size()) {
        std::uint64_t w = 0;
        std::memcpy(&w, s.data() + i, s.size() - i);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    }
    return h ^ (h >> 29);
}

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one; `bad` gets the
// length of the maximal invalid subpart (at least 1) in that case.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char d = b(i + k);
        if (d < lo || d > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        bad = k + 1;
    }
    return need + 1;
}

// True when the 8 bytes at `p` are all ASCII; text in Latin scripts is mostly such runs, so the
// validity check and the clean-up skip them a word at a time.
bool ascii_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return (w & 0x8080808080808080ull) == 0;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (i + 8 <= s.size() && ascii_word(s.data() + i)) {
            i += 8;
            continue;
        }
        const std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t bad = 0;
    std::size_t run = 0;  // start of the valid bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
        if (i + 8 <= text.size() && ascii_word(text.data() + i)) {
            i += 8;
            continue;
        }
        const std::size_t n = utf8_sequence(text, i, bad);
        if (n == 0) {
            out.append(text.substr(run, i - run));
            out += "\xEF\xBF\xBD";
            i += bad;
            run = i;
        } else {
            i += n;
        }
    }
    out.append(text.substr(run));
    return out;
}

struct Cl100kEncoder::Impl {
    // Every token's bytes back to back; token r is blob[offset[r], offset[r] + length[r]).
    std::string blob;
    std::vector<std::uint32_t> offset;
    std::vector<std::uint32_t> length;
    std::vector<bool> present;
    // Tokens of up to 8 bytes (most of the table, and every pair a merge starts from) are found by
    // their bytes packed into one word, so a lookup is one multiply and a compare within the slot,
    // never a trip to the blob. Open addressing, size a power of two; length 0 marks an empty slot.
    struct ShortSlot {
        std::uint64_t bytes = 0;
        std::uint32_t length = 0;
        std::uint32_t rank = NO_RANK;
    };
    std::vector<ShortSlot> short_slots;
    std::size_t short_mask = 0;
    // Longer tokens: open addressing, size a power of two. A slot holds rank + 1 (0 is empty) and the
    // high half of the hash, so probes past other tokens rarely read the blob.
    struct LongSlot {
        std::uint32_t rank1 = 0;
        std::uint32_t tag = 0;
    };
    std::vector<LongSlot> slots;
    // One bit per hash value's top bits, set for every long token: most text looked up whole (pieces
    // of emoji, CJK, rare words) is no token, and this answers so from 32 KB instead of the table.
    static constexpr unsigned FILTER_BITS = 18;
    std::vector<std::uint64_t> long_filter = std::vector<std::uint64_t>((1u << FILTER_BITS) / 64);
    std::size_t mask = 0;
    std::array<std::uint32_t, 256> byte_rank{};
    // Two-byte tokens by their bytes (first byte low), 256 KB: every merge starts with a lookup of
    // each adjacent byte pair, so these are by far the most frequent.
    std::vector<std::uint32_t> two_byte_rank = std::vector<std::uint32_t>(1u << 16, NO_RANK);
    // One bit per byte pair (first byte high) that occurs next to each other inside some token.
    std::array<std::uint64_t, (1u << 16) / 64> inner_pairs{};
    std::size_t token_count = 0;
    std::size_t longest = 0;  // bytes of the longest token: longer text has no rank

    pcre2_code* pattern = nullptr;
    bool jit = false;

    ~Impl() {
        if (pattern) pcre2_code_free(pattern);
    }

    std::string_view token_bytes(std::uint32_t rank) const {
        return std::string_view(blob).substr(offset[rank], length[rank]);
    }

    static std::uint64_t pack(std::string_view bytes) {
        std::uint64_t v = 0;
        std::memcpy(&v, bytes.data(), bytes.size());
        return v;
    }
    static std::size_t short_hash(std::uint64_t packed, std::size_t n) {
        std::uint64_t h = (packed + n) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }

    std::uint32_t short_rank(std::uint64_t packed, std::size_t n) const {
        for (std::size_t slot = short_hash(packed, n) & short_mask;; slot = (slot + 1) & short_mask) {
            const ShortSlot& e = short_slots[slot];
            if (e.length == 0) return NO_RANK;
            if (e.bytes == packed && e.length == n) return e.rank;
        }
    }

    std::uint32_t long_rank(std::string_view bytes) const {
        if (bytes.size() > longest) return NO_RANK;
        const std::uint64_t h = hash_bytes(bytes);
        const std::uint64_t bit = h >> (64 - FILTER_BITS);
        if ((long_filter[bit / 64] >> (bit % 64) & 1) == 0) return NO_RANK;
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
            const LongSlot e = slots[slot];
            if (e.rank1 == 0) return NO_RANK;
            if (e.tag == tag && token_bytes(e.rank1 - 1) == bytes) return e.rank1 - 1;
        }
    }

    std::uint32_t rank_of(std::string_view bytes) const {
        if (bytes.size() == 2) return two_byte_rank[pack(bytes)];
        return bytes.size() <= 8 ? short_rank(pack(bytes), bytes.size()) : long_rank(bytes);
    }

    void insert(std::uint32_t rank) {
        const std::string_view bytes = token_bytes(rank);
        if (bytes.size() == 2) two_byte_rank[pack(bytes)] = rank;
        for (std::size_t i = 1; i < bytes.size(); ++i) {
            const unsigned bit = unsigned{static_cast<unsigned char>(bytes[i - 1])} << 8 |
                                 static_cast<unsigned char>(bytes[i]);
            inner_pairs[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
        if (bytes.size() <= 8) {
            const std::uint64_t packed = pack(bytes);
            std::size_t slot = short_hash(packed, bytes.size()) & short_mask;
            while (short_slots[slot].length != 0) slot = (slot + 1) & short_mask;
            short_slots[slot] = {packed, static_cast<std::uint32_t>(bytes.size()), rank};
        } else {
            const std::uint64_t h = hash_bytes(bytes);
            const std::uint64_t bit = h >> (64 - FILTER_BITS);
            long_filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
            std::size_t slot = h & mask;
            while (slots[slot].rank1 != 0) slot = (slot + 1) & mask;
            slots[slot] = {rank + 1, static_cast<std::uint32_t>(h >> 32)};
        }
    }

    // Spans up to this many bytes merge by scanning an array of parts for the lowest pair: for the
    // short spans of most text (words, CJK and emoji runs) that beats any queue, as the parts fit
    // in a few cache lines. Longer spans would pay a quadratic scan, so they take the queue.
    static constexpr std::uint32_t SCAN_MERGE_MAX = 96;

    // A rank as a signed key of the same order (NO_RANK becomes the largest), so that the scan for
    // the lowest compares four at a time with the signed compare every x86-64 has.
    static std::int32_t rank_key(std::uint32_t rank) { return static_cast<std::int32_t>(rank ^ 0x80000000u); }
    static constexpr std::int32_t NO_KEY = std::numeric_limits<std::int32_t>::max();

    // Scratch space for one piece's merge, reused across the pieces of one call.
    struct Scratch {
        std::string padded;  // the piece and 8 zero bytes, so a short span loads as one word
        // The scan merge's parts, side by side: rank of part i joined with part i + 1 (as an ordered
        // key, NO_KEY past the last pair, up to a whole vector), the part's first byte, its own rank.
        std::array<std::int32_t, SCAN_MERGE_MAX + 4> keys;
        std::array<std::uint32_t, SCAN_MERGE_MAX + 1> starts;
        std::array<std::uint32_t, SCAN_MERGE_MAX> tokens;
        std::vector<std::uint32_t> next;       // start of the following part, or the piece length
        std::vector<std::uint32_t> prev;       // start of the preceding part, or NO_RANK
        std::vector<std::uint32_t> pair_rank;  // rank of this part joined with the next, or NO_RANK
        PairQueue queue;
    };

    // Rank of the piece's bytes [from, to), read from the padded copy.
    std::uint32_t span_rank(const Scratch& s, std::uint32_t from, std::uint32_t to) const {
        const std::uint32_t n = to - from;
        if (n > 8) return long_rank(std::string_view(s.padded).substr(from, n));
        std::uint64_t v;
        std::memcpy(&v, s.padded.data() + from, 8);
        if (n == 2) return two_byte_rank[v & 0xFFFF];
        if (n < 8) v &= (std::uint64_t{1} << (8 * n)) - 1;
        return short_rank(v, n);
    }

    bool pair_inside_token(unsigned char a, unsigned char b) const {
        const unsigned bit = unsigned{a} << 8 | b;
        return (inner_pairs[bit / 64] >> (bit % 64) & 1) != 0;
    }

    // Merges the piece's bytes pair by pair, lowest rank first and leftmost among equal ranks, and
    // hands the final parts' ranks to `emit`.
    //
    // Where two adjacent bytes occur together inside no token at all, no merge can ever join them,
    // so the pair between them never ranks and the merges on either side never meet: the piece
    // merges as its spans between such places, each on its own. Emoji, CJK and broken text are full
    // of such places (no token has a continuation byte before the lead byte of a four-byte
    // character), which turns their long pieces into spans of a few bytes each.
    template <typename Emit>
    void merge_piece(std::string_view piece, Scratch& s, Emit&& emit) const {
        s.padded.assign(piece);
        s.padded.append(8, '\0');
        const auto n = static_cast<std::uint32_t>(piece.size());
        const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
        std::uint32_t from = 0;
        for (std::uint32_t k = 1; k < n; ++k) {
            if (!pair_inside_token(bytes[k - 1], bytes[k])) {
                merge_span(s, from, k, emit);
                from = k;
            }
        }
        merge_span(s, from, n, emit);
    }

    // Merges the piece's bytes [from, to), which the caller has cut where no merge can cross.
    template <typename Emit>
    void merge_span(Scratch& s, std::uint32_t from, std::uint32_t to, Emit&& emit) const {
        const auto byte_at = [&](std::uint32_t i) { return static_cast<unsigned char>(s.padded[i]); };
        switch (to - from) {
            case 1:
                emit(byte_rank[byte_at(from)]);
                return;
            case 2:
                if (const std::uint32_t r = span_rank(s, from, to); r != NO_RANK) {
                    emit(r);
                } else {
                    emit(byte_rank[byte_at(from)]);
                    emit(byte_rank[byte_at(from + 1)]);
                }
                return;
            case 3: {
                // The lower of the two pairs merges first (the left one on a tie), then the whole.
                const std::uint32_t left = span_rank(s, from, from + 2), right = span_rank(s, from + 1, to);
                if (left == NO_RANK && right == NO_RANK) {
                    for (std::uint32_t i = from; i < to; ++i) emit(byte_rank[byte_at(i)]);
                } else if (const std::uint32_t whole = span_rank(s, from, to); whole != NO_RANK) {
                    emit(whole);
                } else if (left <= right) {
                    emit(left);
                    emit(byte_rank[byte_at(from + 2)]);
                } else {
                    emit(byte_rank[byte_at(from)]);
                    emit(right);
                }
                return;
            }
            default:
                if (to - from <= SCAN_MERGE_MAX) {
                    scan_merge(s, from, to, emit);
                } else {
                    queue_merge(s, from, to, emit);
                }
        }
    }

    // The lowest of the first `count` keys (rounded up to whole vectors, which the caller keeps at
    // NO_KEY past the end), four lanes at a time.
    static std::int32_t lowest_key(const std::int32_t* keys, std::size_t count) {
        using Lanes = std::int32_t __attribute__((vector_size(16)));
        Lanes low = {NO_KEY, NO_KEY, NO_KEY, NO_KEY};
        for (std::size_t i = 0; i < count; i += 4) {
            Lanes v;
            std::memcpy(&v, keys + i, sizeof v);
            low = v < low ? v : low;
        }
        return std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
    }

    template <typename Emit>
    void scan_merge(Scratch& s, std::uint32_t from, std::uint32_t to, Emit&& emit) const {
        const std::uint32_t n = to - from;
        std::int32_t* keys = s.keys.data();
        std::uint32_t* starts = s.starts.data();
        std::uint32_t* tokens = s.tokens.data();
        for (std::uint32_t i = 0; i + 1 < n; ++i) keys[i] = rank_key(span_rank(s, from + i, from + i + 2));
        for (std::uint32_t i = n - 1; i < n + 4; ++i) keys[i] = NO_KEY;
        for (std::uint32_t i = 0; i < n; ++i) {
            starts[i] = from + i;
            tokens[i] = byte_rank[static_cast<unsigned char>(s.padded[from + i])];
        }
        starts[n] = to;  // where the last part ends
        std::size_t parts = n;
        for (;;) {
            const std::int32_t best = lowest_key(keys, parts);
            if (best == NO_KEY) break;
            std::size_t at = 0;
            while (keys[at] != best) ++at;  // leftmost of the lowest
            tokens[at] = static_cast<std::uint32_t>(best) ^ 0x80000000u;
            // Part at + 1 joins part at.
            for (std::size_t i = at + 1; i + 1 < parts; ++i) {
                keys[i] = keys[i + 1];
                starts[i] = starts[i + 1];
                tokens[i] = tokens[i + 1];
            }
            starts[parts - 1] = starts[parts];
            --parts;
            keys[parts] = NO_KEY;
            keys[at] = at + 1 < parts ? rank_key(span_rank(s, starts[at], starts[at + 2])) : NO_KEY;
            if (at > 0) keys[at - 1] = rank_key(span_rank(s, starts[at - 1], starts[at + 1]));
        }
        for (std::size_t i = 0; i < parts; ++i) emit(tokens[i]);
    }

    // The same merge through a priority queue over a linked list of parts; the key (rank, start)
    // orders exactly as the merge demands. Positions in the lists are relative to `from`.
    template <typename Emit>
    void queue_merge(Scratch& s, std::uint32_t from, std::uint32_t to, Emit&& emit) const {
        const std::uint32_t n = to - from;
        s.next.resize(n);
        s.prev.resize(n);
        s.pair_rank.resize(n);
        s.queue.clear();
        const auto set_rank = [&](std::uint32_t start, std::uint32_t rank) {
            s.pair_rank[start] = rank;
            if (rank != NO_RANK) s.queue.push(std::uint64_t{rank} << 32 | start);
        };
        for (std::uint32_t i = 0; i < n; ++i) {
            s.next[i] = i + 1;
            s.prev[i] = i == 0 ? NO_RANK : i - 1;
            set_rank(i, i + 1 < n ? span_rank(s, from + i, from + i + 2) : NO_RANK);
        }

        // The rank of the part at `start` joined with the part after it.
        const auto joined_rank = [&](std::uint32_t start) -> std::uint32_t {
            const std::uint32_t mid = s.next[start];
            if (mid >= n) return NO_RANK;
            return span_rank(s, from + start, from + s.next[mid]);
        };

        while (!s.queue.empty()) {
            const std::uint64_t key = s.queue.pop();
            const auto start = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
            // A key whose pair has since changed is stale. A live pair with the same key is the
            // smallest live pair all the same, so merging it here is what the order demands.
            if (s.pair_rank[start] != static_cast<std::uint32_t>(key >> 32)) continue;
            const std::uint32_t gone = s.next[start];
            s.next[start] = s.next[gone];
            if (s.next[start] < n) s.prev[s.next[start]] = start;
            s.pair_rank[gone] = NO_RANK;
            set_rank(start, joined_rank(start));
            if (s.prev[start] != NO_RANK) set_rank(s.prev[start], joined_rank(s.prev[start]));
        }
        for (std::uint32_t i = 0; i < n; i = s.next[i]) emit(span_rank(s, from + i, from + s.next[i]));
    }

    // What the pattern's classes make of one character. The pattern spells its letters, numbers and
    // blanks as classes of many ranges, which the pattern engine tests range by range for every
    // character of a run; a table of the classes for the first two planes (where nearly all text,
    // emoji included, lives) lets the common pieces be found without it.
    enum CharClass : std::uint8_t { SYMBOL_CHAR, LETTER_CHAR, NUMBER_CHAR, BLANK_CHAR, UNCLASSIFIED };
    static constexpr char32_t CLASSIFIED_LIMIT = 0x20000;
    std::vector<std::uint8_t> char_class;  // by code point below CLASSIFIED_LIMIT

    struct Char {
        char32_t cp;
        std::uint32_t length;
        CharClass cls;
    };

    // The character at byte `i` (< text.size()) of valid UTF-8.
    [[gnu::always_inline]] Char char_at(std::string_view text, std::size_t i) const {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const unsigned char lead = b(0);
        char32_t cp;
        std::uint32_t length;
        if (lead < 0x80) {
            return {lead, 1, static_cast<CharClass>(char_class[lead])};
        } else if (lead < 0xE0) {
            cp = char32_t(lead & 0x1F) << 6 | (b(1) & 0x3F);
            length = 2;
        } else if (lead < 0xF0) {
            cp = char32_t(lead & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
            length = 3;
        } else {
            cp = char32_t(lead & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 |
                 (b(3) & 0x3F);
            length = 4;
        }
        return {cp, length, cp < CLASSIFIED_LIMIT ? static_cast<CharClass>(char_class[cp]) : UNCLASSIFIED};
    }

    // The end of the piece the pattern would match at `at` (a character boundary of valid UTF-8),
    // worked out from the character table by following the pattern's alternatives in their order;
    // 0 when a character the table does not know decides it, or the piece may be a contraction, in
    // which case the caller asks the pattern engine.
    std::size_t scan_piece(std::string_view text, std::size_t at) const {
        const std::size_t size = text.size();
        // The end of the run of `cls` characters from `i`, or 0 when an unknown character follows.
        const auto run = [&](std::size_t i, CharClass cls) -> std::size_t {
            while (i < size) {
                const Char c = char_at(text, i);
                if (c.cls != cls) return c.cls == UNCLASSIFIED ? 0 : i;
                i += c.length;
            }
            return i;
        };
        const auto is_line_end = [](char32_t cp) { return cp == '\r' || cp == '\n'; };

        const Char c0 = char_at(text, at);
        if (c0.cls == UNCLASSIFIED || c0.cp == '\'') return 0;
        const std::size_t after0 = at + c0.length;
        if (c0.cls == LETTER_CHAR) return run(after0, LETTER_CHAR);  // a word with no leading character
        if (c0.cls == NUMBER_CHAR) {                                 // up to three numbers
            std::size_t i = after0;
            for (int k = 1; k < 3 && i < size; ++k) {
                const Char c = char_at(text, i);
                if (c.cls == UNCLASSIFIED) return 0;
                if (c.cls != NUMBER_CHAR) break;
                i += c.length;
            }
            return i;
        }

        // A symbol or a blank: it leads a word when a letter follows (unless it ends a line)...
        Char c1{0, 0, SYMBOL_CHAR};
        if (after0 < size) {
            c1 = char_at(text, after0);
            if (c1.cls == UNCLASSIFIED) return 0;
            if (c1.cls == LETTER_CHAR && !is_line_end(c0.cp)) return run(after0 + c1.length, LETTER_CHAR);
        }
        // ... else a run of symbols, after at most one space, takes the line ends that follow it ...
        std::size_t symbols = 0;
        if (c0.cls == SYMBOL_CHAR) {
            symbols = after0;
        } else if (c0.cp == ' ' && c1.length != 0 && c1.cls == SYMBOL_CHAR) {
            symbols = after0 + c1.length;
        }
        if (symbols != 0) {
            std::size_t end = run(symbols, SYMBOL_CHAR);
            if (end == 0) return 0;
            while (end < size && (text[end] == '\r' || text[end] == '\n')) ++end;
            return end;
        }
        // ... else the blanks run up to their last line end if they hold one, else leave their last
        // blank to what follows, unless they end the text or are a single blank.
        std::size_t i = at, last = at, line_end = 0;
        while (i < size) {
            const Char c = char_at(text, i);
            if (c.cls == UNCLASSIFIED) return 0;
            if (c.cls != BLANK_CHAR) break;
            last = i;
            if (is_line_end(c.cp)) line_end = i + 1;
            i += c.length;
        }
        if (line_end != 0) return line_end;
        if (i == size || last == at) return i;
        return last;
    }

    // Splits `text` (valid UTF-8) into the pattern's pieces and hands each to `on_piece`. With
    // `pattern_only` the pattern engine finds every piece (the table's answers are checked against it).
    template <typename OnPiece>
    void split(std::string_view text, bool pattern_only, OnPiece&& on_piece) const {
        if (text.empty()) return;
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(nullptr, &pcre2_match_data_free);
        const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        std::size_t at = 0;
        int rc = 0;
        while (at < text.size()) {
            if (!pattern_only) {
                if (const std::size_t end = scan_piece(text, at); end != 0) {
                    on_piece(text.substr(at, end - at));
                    at = end;
                    continue;
                }
            }
            if (!md) {
                md.reset(pcre2_match_data_create_from_pattern(pattern, nullptr));
                if (!md) throw TokenizerError("out of memory for the pre-tokenizer");
            }
            rc = jit ? pcre2_jit_match(pattern, subject, text.size(), at, 0, md.get(), nullptr)
                     : pcre2_match(pattern, subject, text.size(), at, PCRE2_NO_UTF_CHECK, md.get(), nullptr);
            if (rc <= 0) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
            if (ov[1] <= ov[0]) break;  // the pattern never matches empty; guard against a loop
            on_piece(text.substr(ov[0], ov[1] - ov[0]));
            at = ov[1];
        }
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(rc, msg, sizeof msg);
            throw TokenizerError("pre-tokenizer failed: " + std::string(reinterpret_cast<char*>(msg)));
        }
    }

    // Splits `text` (valid UTF-8) into pieces and hands each piece's ranks to `emit`.
    template <typename Emit>
    void encode_valid(std::string_view text, Emit&& emit) const {
        Scratch scratch;
        split(text, false, [&](std::string_view piece) {
            if (const std::uint32_t whole = rank_of(piece); whole != NO_RANK) {
                emit(whole);
            } else {
                merge_piece(piece, scratch, emit);
            }
        });
    }

    template <typename Emit>
    void encode(std::string_view text, Emit&& emit) const {
        if (is_valid_utf8(text)) {
            encode_valid(text, emit);
        } else {
            encode_valid(sanitize_utf8(text), emit);
        }
    }

    // Fills char_class by running the pattern's own letter, number and blank classes over every
    // classified code point; a code point two classes claim stays unclassified.
    void classify_characters() {
        std::u32string all;
        for (char32_t cp = 0; cp < CLASSIFIED_LIMIT; ++cp)
            if (cp < 0xD800 || cp > 0xDFFF) all += cp;
        const std::string subject = text::utf8_encode(all);
        char_class.assign(CLASSIFIED_LIMIT, SYMBOL_CHAR);
        for (char32_t cp = 0xD800; cp <= 0xDFFF; ++cp) char_class[cp] = UNCLASSIFIED;
        const std::string classes[] = {"[" + std::string(LETTER) + "]+", "[" + std::string(NUMBER) + "]+",
                                       "[" + std::string(WHITE_SPACE) + "]+"};
        const CharClass marks[] = {LETTER_CHAR, NUMBER_CHAR, BLANK_CHAR};
        for (int k = 0; k < 3; ++k) {
            int err = 0;
            PCRE2_SIZE err_at = 0;
            const std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(classes[k].data()), classes[k].size(),
                              PCRE2_UTF | PCRE2_UCP, &err, &err_at, nullptr),
                &pcre2_code_free);
            if (!code) throw TokenizerError("pre-tokenizer character class does not compile");
            pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
            const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
                pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
            if (!md) throw TokenizerError("out of memory for the pre-tokenizer");
            PCRE2_SIZE at = 0;
            int rc = 0;
            while (at < subject.size() &&
                   (rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), at,
                                     PCRE2_NO_UTF_CHECK, md.get(), nullptr)) > 0) {
                const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
                for (std::size_t i = ov[0]; i < ov[1];) {
                    const Char c = char_at(subject, i);
                    auto& slot = char_class[c.cp];
                    slot = slot == SYMBOL_CHAR ? marks[k] : UNCLASSIFIED;
                    i += c.length;
                }
                at = ov[1];
            }
            // A table left half done would split text differently from the pattern.
            if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) throw TokenizerError("pre-tokenizer character classes failed");
        }
    }
};

Cl100kEncoder::Cl100kEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cl100kEncoder::~Cl100kEncoder() = default;

std::shared_ptr<const Cl100kEncoder> Cl100kEncoder::load(const std::filesystem::path& rank_file) {
    std::ifstream in(rank_file, std::ios::binary);
    if (!in) throw TokenizerError("cannot read rank table " + rank_file.string());

    auto impl = std::make_unique<Impl>();
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    std::string line;
    std::size_t line_no = 0;
    std::uint32_t max_rank = 0;
    while (std::getline(in, line)) {
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const auto space = line.find(' ');
        const auto bad_line = [&] {
            return TokenizerError("malformed rank table line " + std::to_string(line_no) + " in " +
                                  rank_file.string());
        };
        if (space == std::string::npos || space == 0 || space + 1 == line.size()) throw bad_line();
        std::uint64_t rank = 0;
        for (char c : std::string_view(line).substr(space + 1)) {
            if (c < '0' || c > '9' || rank > NO_RANK / 10) throw bad_line();
            rank = rank * 10 + static_cast<unsigned>(c - '0');
        }
        if (rank >= NO_RANK - 1) throw bad_line();
        std::string bytes;
        try {
            bytes = std::string(as_view(base64_decode(std::string_view(line).substr(0, space))));
        } catch (const Error&) {
            throw bad_line();
        }
        if (bytes.empty()) throw bad_line();
        max_rank = std::max(max_rank, static_cast<std::uint32_t>(rank));
        entries.emplace_back(std::move(bytes), static_cast<std::uint32_t>(rank));
    }
    if (entries.empty()) throw TokenizerError("empty rank table " + rank_file.string());

    impl->offset.assign(max_rank + 1, 0);
    impl->length.assign(max_rank + 1, 0);
    impl->present.assign(max_rank + 1, false);
    const auto table_size = [](std::size_t keys) {
        std::size_t size = 16;
        while (size < keys * 2) size <<= 1;
        return size;
    };
    const auto short_count = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.first.size() <= 8; }));
    impl->short_slots.assign(table_size(short_count), {});
    impl->short_mask = impl->short_slots.size() - 1;
    impl->slots.assign(table_size(entries.size() - short_count), {});
    impl->mask = impl->slots.size() - 1;
    for (auto& [bytes, rank] : entries) {
        if (impl->present[rank]) throw TokenizerError("rank " + std::to_string(rank) + " repeats in rank table");
        if (impl->rank_of(bytes) != NO_RANK) throw TokenizerError("a token repeats in rank table");
        impl->present[rank] = true;
        impl->offset[rank] = static_cast<std::uint32_t>(impl->blob.size());
        impl->length[rank] = static_cast<std::uint32_t>(bytes.size());
        impl->blob += bytes;
        impl->longest = std::max(impl->longest, bytes.size());
        impl->insert(rank);
    }
    impl->token_count = entries.size();
    for (int b = 0; b < 256; ++b) {
        impl->byte_rank[b] = impl->rank_of(std::string(1, static_cast<char>(b)));
        if (impl->byte_rank[b] == NO_RANK)
            throw TokenizerError("rank table lacks the single byte " + std::to_string(b));
    }

    int err = 0;
    PCRE2_SIZE err_at = 0;
    const std::string pattern = cl100k_pattern();
    impl->pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_UCP, &err, &err_at, nullptr);
    if (!impl->pattern) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        throw TokenizerError("pre-tokenizer pattern: " + std::string(reinterpret_cast<char*>(msg)));
    }
    // Without JIT (some hardened systems forbid executable memory) the interpreter gives the same
    // pieces, only slower.
    impl->jit = pcre2_jit_compile(impl->pattern, PCRE2_JIT_COMPLETE) == 0;
    impl->classify_characters();
    return std::shared_ptr<const Cl100kEncoder>(new Cl100kEncoder(std::move(impl)));
}

std::vector<std::uint32_t> Cl100kEncoder::encode(std::string_view text) const {
    std::vector<std::uint32_t> ids;
    // Emoji and broken text run near two tokens per three bytes; reserving past what prose needs
    // costs nothing for large texts, whose untouched pages are never mapped in.
    ids.reserve(text.size() * 2 / 3 + 16);
    impl_->encode(text, [&](std::uint32_t id) { ids.push_back(id); });
    return ids;
}

std::size_t Cl100kEncoder::count(std::string_view text) const {
    std::size_t n = 0;
    impl_->encode(text, [&](std::uint32_t) { ++n; });
    return n;
}

std::size_t Cl100kEncoder::vocabulary_size() const { return impl_->token_count; }

std::vector<std::size_t> Cl100kEncoder::piece_ends(std::string_view text, bool pattern_only) const {
    std::vector<std::size_t> ends;
    const std::string clean = is_valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
    impl_->split(clean, pattern_only, [&](std::string_view piece) {
        ends.push_back(static_cast<std::size_t>(piece.data() - clean.data()) + piece.size());
    });
    return ends;
}

}  // namespace qv::context
