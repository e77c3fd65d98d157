// ULID generation and decoding.
#include "backend/identity/ulid.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "backend/util/crypto.hpp"
#include "backend/util/time.hpp"

namespace qv {

namespace {

constexpr char ALPHABET[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t ULID_LENGTH = 26;
constexpr std::size_t RANDOM_BYTES = 10;
constexpr std::int64_t MAX_TIMESTAMP_MS = (std::int64_t{1} << 48) - 1;

// Crockford value of a character (either case), or -1. The letters I, L, O and U are not digits of
// the canonical alphabet; ids are file names, so they are refused rather than read as 1, 1 and 0.
int digit_value(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (int i = 0; i < 32; ++i)
        if (ALPHABET[i] == c) return i;
    return -1;
}

// 16 bytes, big-endian (6 bytes of time, 10 of randomness), as 26 characters of 5 bits each: the
// 128-bit value is read as a 130-bit number with two leading zero bits, most significant end first.
std::string encode(const std::array<std::uint8_t, 16>& bytes) {
    std::string out(ULID_LENGTH, '0');
    for (std::size_t i = 0; i < ULID_LENGTH; ++i) {
        const std::size_t bit = i * 5;  // position in the 130-bit number, 0 = most significant
        unsigned v = 0;
        for (std::size_t b = 0; b < 5; ++b) {
            const std::size_t pos = bit + b;  // 0..129
            unsigned bitval = 0;
            if (pos >= 2) {
                const std::size_t p = pos - 2;  // 0..127 in the 128-bit value
                bitval = (bytes[p / 8] >> (7 - p % 8)) & 1U;
            }
            v = (v << 1) | bitval;
        }
        out[i] = ALPHABET[v];
    }
    return out;
}

// Random bytes drawn ahead for this many ids at a time: each draw from the secure source costs a
// system call (its fork check) besides the generator's own work.
constexpr std::size_t IDS_PER_DRAW = 32;

struct Generator {
    std::mutex mutex;
    std::int64_t last_ms = -1;
    std::array<std::uint8_t, RANDOM_BYTES> last_random{};
    std::array<std::uint8_t, RANDOM_BYTES * IDS_PER_DRAW> drawn{};
    std::size_t drawn_used = RANDOM_BYTES * IDS_PER_DRAW;  // all used: the next id draws anew

    // The next unused drawn bytes, into `last_random`.
    void take_fresh() {
        if (drawn_used == drawn.size()) {
            const Bytes fresh = random_bytes(drawn.size());
            std::copy(fresh.begin(), fresh.end(), drawn.begin());
            drawn_used = 0;
        }
        std::copy_n(drawn.begin() + static_cast<std::ptrdiff_t>(drawn_used), RANDOM_BYTES, last_random.begin());
        drawn_used += RANDOM_BYTES;
    }
};

Generator& generator() {
    static Generator* g = [] {
        auto* made = new Generator;
        // A forked child must not hand out the bytes its parent drew ahead (the same ids would
        // follow in both); it draws its own, from the source that reseeds after a fork. The lock is
        // held across the fork so that the child never starts with it taken by another thread.
        ::pthread_atfork([] { generator().mutex.lock(); }, [] { generator().mutex.unlock(); },
                         [] {
                             generator().drawn_used = generator().drawn.size();
                             generator().mutex.unlock();
                         });
        return made;
    }();
    return *g;
}

// Adds one to the 80-bit big-endian number; false when it wrapped around to zero.
bool increment(std::array<std::uint8_t, RANDOM_BYTES>& r) {
    for (std::size_t i = RANDOM_BYTES; i-- > 0;) {
        if (++r[i] != 0) return true;
    }
    return false;
}

}  // namespace

std::string new_id() {
    auto& g = generator();
    std::lock_guard lock(g.mutex);
    std::int64_t ms = now_unix_ms() & MAX_TIMESTAMP_MS;
    if (ms <= g.last_ms) {
        ms = g.last_ms;
        if (!increment(g.last_random)) {
            // 2^80 ids in one millisecond cannot happen; move to the next millisecond all the same.
            ms = g.last_ms + 1;
            g.take_fresh();
        }
    } else {
        g.take_fresh();
    }
    g.last_ms = ms;

    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>((ms >> (8 * (5 - i))) & 0xFF);
    std::copy(g.last_random.begin(), g.last_random.end(), bytes.begin() + 6);
    return encode(bytes);
}

bool is_valid_ulid(std::string_view text) {
    if (text.size() != ULID_LENGTH) return false;
    for (char c : text)
        if (digit_value(c) < 0) return false;
    // The first character holds the top 3 bits only; 8 and above would overflow 128 bits.
    return digit_value(text[0]) <= 7;
}

std::int64_t ulid_timestamp_ms(std::string_view ulid) {
    if (!is_valid_ulid(ulid)) throw InvalidUlid("Not a ULID: " + std::string(ulid));
    // The first 10 characters carry 50 bits: 2 zero pad bits and the 48-bit timestamp.
    std::int64_t ms = 0;
    for (std::size_t i = 0; i < 10; ++i) ms = (ms << 5) | digit_value(ulid[i]);
    return ms;
}

std::chrono::system_clock::time_point ulid_time(std::string_view ulid) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ulid_timestamp_ms(ulid)));
}

}  // namespace qv
