// Tokenizer ids and sentence vectors of the tiny generated model against the reference computed by
// the fixture generator (sentencepiece and a plain-torch forward pass).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "backend/encoder/errors.hpp"
#include "backend/encoder/sentence_encoder.hpp"
#include "backend/encoder/tokenizer.hpp"
#include "backend/util/log.hpp"
#include "tests/encoder/fixture.hpp"

namespace qv {
namespace {

using encoder_test::expected;
using encoder_test::fixture_dir;
using encoder_test::TempDir;

constexpr float TOLERANCE = 1e-5f;

std::vector<std::string> expected_texts() { return expected()["texts"].get<std::vector<std::string>>(); }

void expect_close(const std::vector<float>& got, const json& want, const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i].get<float>(), TOLERANCE) << label << " [" << i << "]";
}

class EncoderFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_log_level(LogLevel::warning); }

    std::unique_ptr<SentenceEncoder> load(std::size_t max_length = 8192, std::size_t batch_size = 32) {
        SentenceEncoderOptions o;
        o.cache_dir = cache_.path();
        o.local_dir = fixture_dir();
        o.max_length = max_length;
        o.batch_size = batch_size;
        return load_sentence_encoder("tiny/xlmr", o);
    }

    TempDir cache_;
};

TEST(Tokenizer, IdsEqualTheReferenceIds) {
    XlmrTokenizer tok(fixture_dir() / "sentencepiece.bpe.model");
    const auto texts = expected_texts();
    const auto& ids = expected()["ids"];
    ASSERT_EQ(texts.size(), ids.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(tok.encode(texts[i], 512), ids[i].get<std::vector<std::int32_t>>()) << texts[i];
    }
}

// Normalisation (full-width forms, ligatures, composed and decomposed accents), characters the model
// does not know (CJK, emoji), empty and blank texts and truncation, each against the reference ids.
TEST(Tokenizer, TrickyTextsGetTheReferenceIds) {
    XlmrTokenizer tok(fixture_dir() / "sentencepiece.bpe.model");
    const auto& cases = expected()["tokenizer_cases"];
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        const auto max_length = c["max_length"].get<std::size_t>();
        const auto ids = tok.encode(c["text"].get<std::string>(), max_length);
        EXPECT_EQ(ids, c["ids"].get<std::vector<std::int32_t>>()) << c["name"].get<std::string>();
        EXPECT_LE(ids.size(), max_length) << c["name"].get<std::string>();
        ASSERT_GE(ids.size(), 2u);
        EXPECT_EQ(ids.front(), BOS_ID);
        EXPECT_EQ(ids.back(), EOS_ID);
    }
}

TEST(Tokenizer, TruncatesToTheMaximumAndKeepsTheEndMarker) {
    XlmrTokenizer tok(fixture_dir() / "sentencepiece.bpe.model");
    const auto& cut = expected()["truncation"];
    const auto ids = tok.encode(cut["text"].get<std::string>(), cut["max_length"].get<std::size_t>());
    EXPECT_EQ(ids, cut["ids"].get<std::vector<std::int32_t>>());
    EXPECT_EQ(ids.size(), 16u);
    EXPECT_EQ(ids.front(), BOS_ID);
    EXPECT_EQ(ids.back(), EOS_ID);
}

TEST_F(EncoderFixture, VectorsEqualTheReferenceWithinTolerance) {
    auto enc = load();
    EXPECT_EQ(enc->max_length(), 512u);  // capped by the tiny model's position table
    const auto texts = expected_texts();
    const auto vectors = enc->encode(texts);
    ASSERT_EQ(vectors.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        expect_close(vectors[i], expected()["vectors"][i], texts[i].substr(0, 40));
        double norm = 0;
        for (float x : vectors[i]) norm += x * x;
        EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
    }
    // the long text was cut to the model's maximum, as the reference cut it
    EXPECT_EQ(enc->token_ids(texts.back()).size(), 512u);
}

TEST_F(EncoderFixture, BatchSizeDoesNotChangeTheVectors) {
    const auto texts = expected_texts();
    for (std::size_t batch : {1u, 3u, 32u}) {
        auto enc = load(8192, batch);
        const auto vectors = enc->encode(texts);
        ASSERT_EQ(vectors.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            expect_close(vectors[i], expected()["vectors"][i], "batch " + std::to_string(batch));
        }
    }
}

TEST_F(EncoderFixture, ConfiguredMaximumLengthTruncatesAsTheReference) {
    const auto& cut = expected()["truncation"];
    auto enc = load(cut["max_length"].get<std::size_t>());
    const auto vectors = enc->encode({cut["text"].get<std::string>()});
    ASSERT_EQ(vectors.size(), 1u);
    expect_close(vectors[0], cut["vector"], "truncated");
}

TEST_F(EncoderFixture, ConcurrentCallsGetTheSameVectors) {
    auto enc = load();
    const auto texts = expected_texts();
    std::vector<std::vector<float>> a, b;
    std::thread t1([&] { a = enc->encode(texts); });
    std::thread t2([&] { b = enc->encode(texts); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(enc->encode({}).empty());
}

TEST_F(EncoderFixture, ConvertsOnceAndReusesTheConversion) {
    load();
    const auto weights = cache_.path() / "tiny--xlmr" / "local" / "model.safetensors";
    ASSERT_TRUE(std::filesystem::exists(weights));
    const auto written = std::filesystem::last_write_time(weights);
    std::filesystem::last_write_time(weights, written - std::chrono::hours(1));
    load();
    EXPECT_EQ(std::filesystem::last_write_time(weights), written - std::chrono::hours(1));
}

TEST_F(EncoderFixture, ALocalFolderWithoutTheWeightsIsNamed) {
    TempDir folder;
    std::filesystem::copy_file(fixture_dir() / "config.json", folder.path() / "config.json");
    std::filesystem::copy_file(fixture_dir() / "sentencepiece.bpe.model", folder.path() / "sentencepiece.bpe.model");
    SentenceEncoderOptions o;
    o.cache_dir = cache_.path();
    o.local_dir = folder.path();
    try {
        load_sentence_encoder("tiny/xlmr", o);
        FAIL() << "loaded without weights";
    } catch (const EncoderError& e) {
        EXPECT_NE(std::string(e.what()).find("lacks pytorch_model.bin"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace qv
