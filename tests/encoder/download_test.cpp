// First use against the loopback model hub: fetch, verify, convert, map; tampered files refused;
// cut transfers resumed with Range; cache folder and pin failures reported clearly.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/encoder/errors.hpp"
#include "backend/encoder/sentence_encoder.hpp"
#include "backend/util/log.hpp"
#include "tests/encoder/fixture.hpp"
#include "tests/fakes/model_hub_fake.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using encoder_test::expected;
using encoder_test::fixture_dir;
using encoder_test::read_file;
using encoder_test::TempDir;

const std::string MODEL = "test-org/tiny-xlmr";
const std::string REVISION = "0123456789abcdef0123456789abcdef01234567";
const char* const FILES[] = {"config.json", "sentencepiece.bpe.model", "pytorch_model.bin"};

class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_log_level(LogLevel::critical); }

    void SetUp() override {
        ModelPin pin{MODEL, REVISION, {}};
        for (const char* name : FILES) {
            std::string bytes = read_file(fixture_dir() / name);
            pin.files.push_back({name, sha256_hex(bytes), bytes.size()});
            // the large file goes through a redirect to a content URL, as on the real hub
            hub_.add_file(MODEL, REVISION, name, std::move(bytes), std::string(name) == "pytorch_model.bin");
        }
        options_.cache_dir = cache_.path() / "ml";
        options_.pins = {pin};
        options_.download.base_url = hub_.base_url();
        options_.download.retry_wait = std::chrono::milliseconds(0);
        options_.download.low_speed_seconds = 10;
    }

    fs::path model_dir() const { return options_.cache_dir / "test-org--tiny-xlmr" / REVISION; }
    std::string checkpoint() const { return read_file(fixture_dir() / "pytorch_model.bin"); }

    void expect_working_encoder(LocalEncoder& encoder) {
        const auto v = encoder.encode({expected()["texts"][0].get<std::string>()});
        ASSERT_EQ(v.size(), 1u);
        for (std::size_t i = 0; i < v[0].size(); ++i) EXPECT_NEAR(v[0][i], expected()["vectors"][0][i].get<float>(), 1e-5);
    }

    fakes::ModelHubFake hub_;
    TempDir cache_;
    SentenceEncoderOptions options_;
};

TEST_F(Download, FirstUseFetchesVerifiesConvertsAndLaterUseStaysOffline) {
    auto factory = make_bge_m3_factory(options_);
    auto encoder = factory(MODEL);
    expect_working_encoder(*encoder);
    EXPECT_TRUE(fs::exists(model_dir() / "config.json"));
    EXPECT_TRUE(fs::exists(model_dir() / "sentencepiece.bpe.model"));
    EXPECT_TRUE(fs::exists(model_dir() / "model.safetensors"));
    EXPECT_FALSE(fs::exists(model_dir() / "pytorch_model.bin"));  // converted, not kept twice
    for (auto& entry : fs::directory_iterator(model_dir())) EXPECT_NE(entry.path().extension(), ".part");

    ASSERT_EQ(hub_.requests("pytorch_model.bin").size(), 1u);
    factory(MODEL);
    EXPECT_EQ(hub_.requests("pytorch_model.bin").size(), 1u);
    EXPECT_EQ(hub_.requests("config.json").size(), 1u);
}

TEST_F(Download, TamperedFilesAreRefusedAndNothingHalfWrittenIsKept) {
    std::string flipped = checkpoint();
    flipped[flipped.size() / 2] ^= 0x01;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"one byte flipped", flipped},
        {"bytes appended", checkpoint() + "extra"},
        {"cut short", checkpoint().substr(0, 1000)},
    };
    for (const auto& [label, bytes] : cases) {
        hub_.replace_bytes("pytorch_model.bin", bytes);
        try {
            load_sentence_encoder(MODEL, options_);
            ADD_FAILURE() << label << ": accepted";
        } catch (const ModelVerificationError& e) {
            EXPECT_NE(std::string(e.what()).find("pytorch_model.bin"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(model_dir() / "pytorch_model.bin")) << label;
        EXPECT_FALSE(fs::exists(model_dir() / "pytorch_model.bin.part")) << label;
        EXPECT_FALSE(fs::exists(model_dir() / "model.safetensors")) << label;
    }
}

TEST_F(Download, ATamperedSmallFileInTheCacheIsFetchedAgain) {
    load_sentence_encoder(MODEL, options_);
    encoder_test::write_file(model_dir() / "config.json", "{\"vocab_size\": 5}");
    auto encoder = load_sentence_encoder(MODEL, options_);
    expect_working_encoder(*encoder);
    EXPECT_EQ(hub_.requests("config.json").size(), 2u);
}

TEST_F(Download, ACutTransferResumesWithARangeRequest) {
    hub_.cut_next("pytorch_model.bin", 50000);
    auto encoder = load_sentence_encoder(MODEL, options_);
    expect_working_encoder(*encoder);
    const auto requests = hub_.requests("pytorch_model.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[1].range, "bytes=50000-");
}

TEST_F(Download, APartLeftByAnEarlierRunIsResumed) {
    fs::create_directories(model_dir());
    encoder_test::write_file(model_dir() / "pytorch_model.bin.part", checkpoint().substr(0, 1000));
    expect_working_encoder(*load_sentence_encoder(MODEL, options_));
    const auto requests = hub_.requests("pytorch_model.bin");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "bytes=1000-");
}

TEST_F(Download, ACorruptPartIsDiscardedAndFetchedWhole) {
    fs::create_directories(model_dir());
    encoder_test::write_file(model_dir() / "pytorch_model.bin.part", std::string(1000, 'z'));
    expect_working_encoder(*load_sentence_encoder(MODEL, options_));
    const auto requests = hub_.requests("pytorch_model.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "bytes=1000-");
    EXPECT_EQ(requests[1].range, "");
}

TEST_F(Download, AMissingFileOnTheHubIsReported) {
    options_.pins[0].revision = "ffffffffffffffffffffffffffffffffffffffff";
    try {
        load_sentence_encoder(MODEL, options_);
        FAIL() << "loaded";
    } catch (const ModelDownloadError& e) {
        EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
    }
}

TEST_F(Download, AnUnwritableCacheFolderIsReportedClearly) {
    encoder_test::write_file(cache_.path() / "not-a-folder", "x");
    options_.cache_dir = cache_.path() / "not-a-folder" / "ml";
    try {
        load_sentence_encoder(MODEL, options_);
        FAIL() << "loaded";
    } catch (const ModelCacheError& e) {
        EXPECT_NE(std::string(e.what()).find("The model cache folder"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("is not writable"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(hub_.requests("config.json").empty());
}

TEST_F(Download, AModelWithoutAPinIsNeverFetched) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"other-org/unknown", "No pinned revision"},
        {MODEL, "has no SHA-256"},
    };
    options_.pins[0].files[2].sha256.clear();  // a pin with a hole counts as no pin
    for (const auto& [model, message] : cases) {
        try {
            load_sentence_encoder(model, options_);
            ADD_FAILURE() << model << ": loaded";
        } catch (const EncoderError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(hub_.requests("pytorch_model.bin").empty());
}

TEST(ModelPins, TheShippedPinCoversEveryFileWithADigest) {
    const ModelPin* pin = nullptr;
    for (const auto& p : builtin_model_pins()) {
        if (p.model == "BAAI/bge-m3") pin = &p;
    }
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->revision.size(), 40u);
    for (const char* name : FILES) {
        const auto* f = pin->file(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_EQ(f->sha256.size(), 64u) << name;
        EXPECT_GT(f->size, 0u) << name;
    }
}

TEST(ModelPins, EnvironmentChoosesTheHubAndTheUsersFolder) {
    qv::set_env("QUORVANE_MODEL_HUB_BASE_URL", "http://127.0.0.1:9/hub");
    qv::set_env("QUORVANE_BGE_M3_DIR", "/models/bge-m3");
    const auto o = sentence_encoder_options_from_env();
    qv::set_env("QUORVANE_MODEL_HUB_BASE_URL", std::nullopt);
    qv::set_env("QUORVANE_BGE_M3_DIR", std::nullopt);
    EXPECT_EQ(o.download.base_url, "http://127.0.0.1:9/hub");
    ASSERT_TRUE(o.local_dir.has_value());
    EXPECT_EQ(*o.local_dir, fs::path("/models/bge-m3"));
    EXPECT_EQ(o.cache_dir.filename(), "ml");
    EXPECT_EQ(sentence_encoder_options_from_env().local_dir, std::nullopt);
}

}  // namespace
}  // namespace qv
