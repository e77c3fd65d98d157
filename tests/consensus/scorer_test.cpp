// The scorer end to end over a fake local encoder and a scripted judge: pairing of positions and
// claims, the composite, and the flag that says the judge could not be used.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "backend/consensus/consensus_scorer.hpp"
#include "backend/consensus/local_encoder.hpp"
#include "tests/consensus/support.hpp"

namespace qv {
namespace {

using testing_support::RetryWaitRecorder;
using testing_support::run;
using testing_support::set_test_key;

// Summary texts name their vector.
const std::map<std::string, std::vector<float>> VECTORS{
    {"s1", {1.0f, 0.0f}}, {"s2", {0.8f, 0.6f}}, {"s3", {0.6f, 0.8f}}, {"s4", {0.0f, 1.0f}}};

class TableEncoder : public LocalEncoder {
public:
    // Every text asked for, in order (encoding runs on the embeddings pool).
    static inline std::mutex mutex;
    static inline std::vector<std::string> encoded;

    std::vector<std::vector<float>> encode(const std::vector<std::string>& texts) override {
        {
            std::lock_guard lock(mutex);
            encoded.insert(encoded.end(), texts.begin(), texts.end());
        }
        if (texts.front() == "fail") throw std::runtime_error("encoder crashed");
        std::vector<std::vector<float>> out;
        for (const auto& t : texts) out.push_back(VECTORS.at(t));
        return out;
    }
};

class Scorer : public testing::Test {
protected:
    void SetUp() override {
        set_test_key("anthropic", "sk-ant-test");
        set_local_encoder_factory([this](const std::string&) {
            ++loads;
            return std::make_unique<TableEncoder>();
        });
    }
    void TearDown() override {
        set_local_encoder_factory({});
        set_test_key("anthropic", "");
    }

    // A judge that contradicts exactly the pairs in `contradicting`, fails (as a rejected key) on
    // claims starting with "bad", and records the pairs it was asked about.
    ConsensusScorer scorer(std::set<std::pair<std::string, std::string>> contradicting = {}) {
        judge = std::make_shared<NliJudge>(
            NliJudgeConfig{}, [this, contradicting](std::string, std::string user) -> awaitable<std::string> {
                asked.push_back(user);
                if (user.find("CLAIM A:\nbad") != std::string::npos || user.find("CLAIM B:\nbad") != std::string::npos) {
                    throw NliVendorError(401, "invalid x-api-key");
                }
                bool contra = false;
                for (const auto& [a, b] : contradicting) contra = contra || user == nli_user_message(a, b);
                co_return std::string(R"({"label": ")") + (contra ? "contradict" : "entail") +
                    R"(", "confidence": 0.75, "rationale": "r"})";
            });
        EmbeddingsConfig config;
        config.model = "test/scorer-" + std::to_string(++model_counter);  // a fresh cache entry per test
        return ConsensusScorer(EmbeddingsClient(config), judge);
    }

    static inline std::atomic<int> model_counter{0};
    std::atomic<int> loads{0};
    std::shared_ptr<NliJudge> judge;
    std::vector<std::string> asked;
    RetryWaitRecorder waits;
};

TEST_F(Scorer, FewerThanTwoPositionsScoreOneWithoutCalls) {
    auto s = scorer();
    for (const auto& positions :
         {std::vector<ModelPosition>{}, std::vector<ModelPosition>{{"A", "s1", {"a1", "a2"}}}}) {
        ConsensusScore score = run(s.score(positions));
        EXPECT_EQ(score.composite, 1.0);
        EXPECT_EQ(score.mean_cosine, 1.0);
        EXPECT_EQ(score.contradiction_rate, 0.0);
        EXPECT_TRUE(score.pairwise_similarities.empty());
        EXPECT_TRUE(score.pairwise_nli.empty());
        EXPECT_FALSE(score.nli_unavailable);
    }
    EXPECT_EQ(loads, 0);
    EXPECT_TRUE(asked.empty());
}

TEST_F(Scorer, PairsPositionsAndFirstClaimsInOrder) {
    auto s = scorer({{"a1", "b1"}});
    EXPECT_EQ(s.cosine_floor(), 0.6);
    ConsensusScore score = run(s.score({{"A", "s1", {"a1", "a2", "a3", "a4"}},
                                        {"B", "s2", {"b1", "b2"}},
                                        {"C", "s3", {}}}));
    ASSERT_EQ(score.pairwise_similarities.size(), 3u);
    const std::vector<std::tuple<std::string, std::string, double>> sims{
        {"A", "B", 0.8}, {"A", "C", 0.6}, {"B", "C", 0.96}};
    for (std::size_t i = 0; i < sims.size(); ++i) {
        EXPECT_EQ(score.pairwise_similarities[i].model_a, std::get<0>(sims[i]));
        EXPECT_EQ(score.pairwise_similarities[i].model_b, std::get<1>(sims[i]));
        EXPECT_NEAR(score.pairwise_similarities[i].cosine, std::get<2>(sims[i]), 1e-6);
    }
    EXPECT_NEAR(score.mean_cosine, 2.36 / 3.0, 1e-6);

    // A's first three claims against B's two; C has none, so its pairs are skipped.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"a1", "b1"}, {"a1", "b2"}, {"a2", "b1"}, {"a2", "b2"}, {"a3", "b1"}, {"a3", "b2"}};
    ASSERT_EQ(score.pairwise_nli.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(score.pairwise_nli[i].model_a, "A");
        EXPECT_EQ(score.pairwise_nli[i].model_b, "B");
        EXPECT_EQ(score.pairwise_nli[i].claim_a, expected[i].first);
        EXPECT_EQ(score.pairwise_nli[i].claim_b, expected[i].second);
        EXPECT_EQ(score.pairwise_nli[i].label, i == 0 ? NliLabel::contradict : NliLabel::entail);
        EXPECT_EQ(score.pairwise_nli[i].confidence, 0.75);
    }
    EXPECT_NEAR(score.contradiction_rate, 1.0 / 6.0, 1e-12);
    EXPECT_NEAR(score.composite, composite_score(score.mean_cosine, 1.0 / 6.0, 0.6), 1e-12);
    EXPECT_FALSE(score.nli_unavailable);
    EXPECT_EQ(asked.size(), 6u);

    // The next round's repeated pairs come from the judge's cache.
    run(s.score({{"A", "s1", {"a1", "a2", "a3"}}, {"B", "s2", {"b1", "b2"}}}));
    EXPECT_EQ(asked.size(), 6u);
    EXPECT_EQ(loads, 1);
}

// A debate scores after every turn: a position unchanged since an earlier score is not embedded
// again, and a failed embedding is not remembered.
TEST_F(Scorer, EachTextIsEmbeddedOnce) {
    auto s = scorer();
    const auto encoded = [] {
        std::lock_guard lock(TableEncoder::mutex);
        return std::exchange(TableEncoder::encoded, {});
    };
    encoded();
    const ConsensusScore first = run(s.score({{"A", "s1", {}}, {"B", "s2", {}}, {"C", "s3", {}}}));
    EXPECT_EQ(encoded(), (std::vector<std::string>{"s1", "s2", "s3"}));
    const ConsensusScore changed = run(s.score({{"A", "s1", {}}, {"B", "s4", {}}, {"C", "s3", {}}}));
    EXPECT_EQ(encoded(), (std::vector<std::string>{"s4"}));
    EXPECT_NEAR(changed.pairwise_similarities[0].cosine, 0.0, 1e-9);  // s1 against s4
    const ConsensusScore again = run(s.score({{"A", "s1", {}}, {"B", "s2", {}}, {"C", "s3", {}}}));
    EXPECT_TRUE(encoded().empty());
    EXPECT_EQ(dump_compact(again.as_dict()), dump_compact(first.as_dict()));

    EXPECT_THROW(run(s.score({{"A", "fail", {}}, {"B", "s2", {}}})), EmbeddingsError);
    EXPECT_THROW(run(s.score({{"A", "fail", {}}, {"B", "s2", {}}})), EmbeddingsError);
    EXPECT_EQ(encoded(), (std::vector<std::string>{"fail", "fail"}));
}

TEST_F(Scorer, ClaimsPerModelFollowPanelSize) {
    struct Case {
        std::size_t panel;
        std::size_t judged;  // model pairs × k × k
    };
    for (const Case& c : {Case{4, 6 * 4}, Case{7, 21 * 1}}) {
        SCOPED_TRACE(c.panel);
        auto s = scorer();
        std::vector<ModelPosition> positions;
        for (std::size_t i = 0; i < c.panel; ++i) {
            const std::string m = "M" + std::to_string(i);
            positions.push_back({m, "s" + std::to_string(i % 4 + 1), {m + "-c1", m + "-c2", m + "-c3"}});
        }
        EXPECT_EQ(run(s.score(positions)).pairwise_nli.size(), c.judged);
    }
}

TEST_F(Scorer, WithoutClaimsTheCompositeIsCosineAboveTheFloorPlusAgreement) {
    auto s = scorer();
    ConsensusScore score = run(s.score({{"A", "s1", {}}, {"B", "s2", {}}}));
    EXPECT_TRUE(score.pairwise_nli.empty());
    EXPECT_EQ(score.contradiction_rate, 0.0);
    EXPECT_NEAR(score.composite, 0.65 + 0.35 * (0.8 - 0.6) / 0.4, 1e-6);
    EXPECT_FALSE(score.nli_unavailable);  // nothing was judged, so nothing fell back
}

TEST_F(Scorer, AllJudgementsFallingBackIsFlagged) {
    struct Case {
        const char* name;
        std::vector<std::string> claims_b;
        bool unavailable;
    };
    for (const Case& c : {Case{"every_pair_fails", {"bad1", "bad2"}, true},
                          Case{"one_pair_judged", {"bad1", "fine"}, false}}) {
        SCOPED_TRACE(c.name);
        auto s = scorer();
        ConsensusScore score = run(s.score({{"A", "s1", {"a1"}}, {"B", "s2", c.claims_b}}));
        ASSERT_EQ(score.pairwise_nli.size(), 2u);
        EXPECT_EQ(score.contradiction_rate, 0.0);
        EXPECT_EQ(score.nli_unavailable, c.unavailable);
        EXPECT_EQ(score.as_dict()["nli_unavailable"], c.unavailable);
        EXPECT_NEAR(score.composite, 0.65 + 0.35 * 0.5, 1e-6);  // the formula is unchanged
    }
    EXPECT_TRUE(waits.waits().empty());  // a rejected key is never retried
}

TEST_F(Scorer, JudgeWithoutKeyMakesEveryPairNeutralAndFlagged) {
    set_test_key("anthropic", "");
    auto s = scorer({{"a1", "b1"}});
    ConsensusScore score = run(s.score({{"A", "s1", {"a1"}}, {"B", "s2", {"b1"}}}));
    EXPECT_TRUE(asked.empty());
    ASSERT_EQ(score.pairwise_nli.size(), 1u);
    EXPECT_EQ(score.pairwise_nli[0].label, NliLabel::neutral);
    EXPECT_TRUE(score.nli_unavailable);
}

TEST_F(Scorer, EmbeddingErrorsPropagate) {
    auto s = scorer();
    EXPECT_THROW(run(s.score({{"A", "fail", {}}, {"B", "s2", {}}})), EmbeddingsError);
}

// The stored form of a score: keys in their order, floats to four decimals, claim texts whole.
TEST(ScoreRecord, StoresEveryPairInOrderWithFourDecimals) {
    ConsensusScore score;
    score.composite = 0.123456;
    score.mean_cosine = 0.87654321;
    score.contradiction_rate = 1.0 / 3.0;
    score.pairwise_similarities = {{"A", "B", 0.99995}, {"A", "C", -0.00004}};
    score.pairwise_nli = {{"A", "B", "Bridges pay off.", "They do not.", NliLabel::contradict, 0.66666}};
    EXPECT_EQ(dump_compact(score.as_dict()),
              R"({"composite":0.1235,"mean_cosine":0.8765,"contradiction_rate":0.3333,)"
              R"("pairwise_similarities":[{"model_a":"A","model_b":"B","cosine":1.0},)"
              R"({"model_a":"A","model_b":"C","cosine":-0.0}],)"
              R"("pairwise_nli":[{"model_a":"A","model_b":"B","claim_a":"Bridges pay off.","claim_b":"They do not.",)"
              R"("label":"contradict","confidence":0.6667}],"nli_unavailable":false})");
}

// Rounding agrees with the correctly rounded decimal text read back, ties and extremes included.
TEST(ScoreRecord, RoundingFollowsTheDecimalText) {
    for (double value : {0.00005, 0.00015, 0.12345, 0.98765, 1.00005, -0.00005, 2.675e-3, 0.5, 1e-9, 123456.78915,
                         1e300, -1e-300, 0.0, std::numeric_limits<double>::infinity()}) {
        const double expected = std::strtod(fmt::format("{:.4f}", value).c_str(), nullptr);
        EXPECT_EQ(round_to(value, 4), expected) << value;
        EXPECT_EQ(std::signbit(round_to(value, 4)), std::signbit(expected)) << value;
    }
    EXPECT_TRUE(std::isnan(round_to(std::nan(""), 4)));
}

}  // namespace
}  // namespace qv
