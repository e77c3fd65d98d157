// The priority queue of the pair merge (an internal piece of the encoder, in its own header so that
// tests can drive it directly).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace qv::context {

// The pairs that can merge, smallest key (rank << 32 | start of the left part) first. Almost every
// key pushed during a merge is at least the last one taken, so a radix heap holds them: pushes are
// appends and the work per key is a few redistributions, which keeps a million-byte piece cheap. A
// key below the last one taken (a merge that made a lower-ranked pair) goes to a small binary heap.
// Entries are not removed when a pair changes; the merge skips the stale ones. A bitmap of the
// non-empty buckets makes finding the next one and clearing the queue for the next piece a few bit
// operations instead of a walk over all 65 buckets, which short pieces (most non-Latin text) pay for
// every piece.
class PairQueue {
public:
    void clear() {
        buckets_[0].clear();
        for (std::uint64_t bits = nonempty_; bits != 0; bits &= bits - 1)
            buckets_[1 + static_cast<std::size_t>(__builtin_ctzll(bits))].clear();
        nonempty_ = 0;
        side_.clear();
        last_ = 0;
        size_ = 0;
    }
    bool empty() const { return size_ == 0 && side_.empty(); }

    void push(std::uint64_t key) {
        if (key < last_) {
            side_.push_back(key);
            std::push_heap(side_.begin(), side_.end(), std::greater<>());
        } else {
            put(key);
            ++size_;
        }
    }

    // Takes the smallest key. The queue must not be empty.
    std::uint64_t pop() {
        if (size_ > 0 && buckets_[0].empty()) refill();
        if (!side_.empty() && (size_ == 0 || side_.front() < last_)) {
            std::pop_heap(side_.begin(), side_.end(), std::greater<>());
            const std::uint64_t key = side_.back();
            side_.pop_back();
            return key;
        }
        buckets_[0].pop_back();
        --size_;
        return last_;
    }

private:
    // Keys equal to last_ sit in bucket 0; others in the bucket of the highest bit where they differ.
    std::size_t bucket_of(std::uint64_t key) const {
        return key == last_ ? 0 : 64 - static_cast<std::size_t>(__builtin_clzll(key ^ last_));
    }
    void put(std::uint64_t key) {
        const std::size_t b = bucket_of(key);
        buckets_[b].push_back(key);
        if (b > 0) nonempty_ |= std::uint64_t{1} << (b - 1);
    }
    // Moves the smallest non-empty bucket's keys down around its minimum, which becomes last_. Every
    // key of bucket i then differs from last_ below bit i, so none lands in bucket i again.
    void refill() {
        const std::size_t i = 1 + static_cast<std::size_t>(__builtin_ctzll(nonempty_));
        nonempty_ &= nonempty_ - 1;
        auto& from = buckets_[i];
        last_ = *std::min_element(from.begin(), from.end());
        for (std::uint64_t key : from) put(key);
        from.clear();
    }

    std::array<std::vector<std::uint64_t>, 65> buckets_;
    std::vector<std::uint64_t> side_;  // binary min-heap of keys below last_ when pushed
    std::uint64_t nonempty_ = 0;  // bit b-1 set when bucket b (1..64) holds keys
    std::uint64_t last_ = 0;
    std::size_t size_ = 0;  // keys in buckets_
};

}  // namespace qv::context
