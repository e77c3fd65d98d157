// Tests of the merge's priority queue against an ordered multiset, including keys pushed below the
// last one taken (which the encoder's own texts never produce).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "backend/context/pair_queue.hpp"

namespace qv::context {
namespace {

TEST(PairQueue, TakesKeysInOrderUnderInterleavedPushes) {
    std::mt19937_64 rng(7);
    PairQueue queue;
    for (int round = 0; round < 3; ++round) {  // also checks that clear() leaves nothing behind
        queue.clear();
        std::multiset<std::uint64_t> model;
        std::uint64_t last = 0;
        for (int step = 0; step < 20000; ++step) {
            if (model.empty() || rng() % 3 != 0) {
                // Mostly keys at or above the last one taken, sometimes below it, sometimes equal.
                const auto kind = rng() % 10;
                std::uint64_t key = kind == 0 ? rng() % (last + 1) : kind == 1 ? last : last + rng() % (1ull << 40);
                queue.push(key);
                model.insert(key);
            } else {
                ASSERT_FALSE(queue.empty());
                last = queue.pop();
                ASSERT_EQ(last, *model.begin());
                model.erase(model.begin());
            }
        }
        if (round == 1) {
            // A clear with keys left in many buckets: none of them may come back.
            queue.clear();
            EXPECT_TRUE(queue.empty());
            model.clear();
            for (std::uint64_t key : {5ull, 1ull << 35, 3ull}) {
                queue.push(key);
                model.insert(key);
            }
        }
        while (!model.empty()) {
            ASSERT_EQ(queue.pop(), *model.begin());
            model.erase(model.begin());
        }
        EXPECT_TRUE(queue.empty());
    }
}

}  // namespace
}  // namespace qv::context
