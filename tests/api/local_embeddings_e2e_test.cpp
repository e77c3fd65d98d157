// A whole debate with the default embeddings settings: consensus is scored by the native sentence
// encoder, which fetches the model's pinned files from a loopback model hub on first use (the tiny
// test model served under the default model name), converts them into a temporary cache and runs
// them. The scripted panel answers through the Anthropic and OpenAI fakes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "backend/consensus/consensus_scorer.hpp"
#include "backend/consensus/local_encoder.hpp"
#include "backend/encoder/sentence_encoder.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/api/orchestrator_runner.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/crypto.hpp"
#include "tests/fakes/model_hub_fake.hpp"
#include "tests/support/debate_rig.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;

// Three seats of two vendors, no clarification pause, at most two rounds; nothing about embeddings.
const std::string USER_SETTINGS = std::string(test::RIG_PANEL_YAML) + R"(consensus:
  max_rounds: 2
)";

const std::string REVISION = "5617a9f61b028005a4858fdac845db406aefb181";
const char* const MODEL_FILES[] = {"config.json", "sentencepiece.bpe.model", "pytorch_model.bin"};

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The vectors the encoder returned, one list per call.
struct Recorded {
    std::mutex mutex;
    std::vector<std::vector<std::vector<float>>> calls;
};

// Passes every call on to the real encoder and records what it returned, so the test can tell the
// stored scores came from those vectors.
class RecordingEncoder : public LocalEncoder {
public:
    RecordingEncoder(std::unique_ptr<LocalEncoder> inner, std::shared_ptr<Recorded> recorded)
        : inner_(std::move(inner)), recorded_(std::move(recorded)) {}

    std::vector<std::vector<float>> encode(const std::vector<std::string>& texts) override {
        auto vectors = inner_->encode(texts);
        std::lock_guard lock(recorded_->mutex);
        recorded_->calls.push_back(vectors);
        return vectors;
    }

private:
    std::unique_ptr<LocalEncoder> inner_;
    std::shared_ptr<Recorded> recorded_;
};

class TempFolder {
public:
    TempFolder() : path_(fs::temp_directory_path() / ("qv-local-embeddings-" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The whole run; reports through EXPECT/ASSERT like any test body.
void run_default_debate() {
    set_retry_wait_scale(0.0);
    const std::string model = EmbeddingsConfig{}.model;  // what the default settings name
    fakes::ModelHubFake hub;
    TempFolder cache;
    SentenceEncoderOptions options;
    ModelPin pin{model, REVISION, {}};
    for (const char* name : MODEL_FILES) {
        std::string bytes = read_bytes(fs::path(QUORVANE_FIXTURES_DIR) / "encoder" / name);
        pin.files.push_back({name, sha256_hex(bytes), bytes.size()});
        hub.add_file(model, REVISION, name, std::move(bytes), std::string(name) == "pytorch_model.bin");
    }
    options.pins = {pin};
    options.cache_dir = cache.path();
    options.download.base_url = hub.base_url();
    options.download.retry_wait = std::chrono::milliseconds(0);

    auto recorded = std::make_shared<Recorded>();
    set_local_encoder_factory([recorded, factory = make_bge_m3_factory(options)](const std::string& name) {
        return std::make_unique<RecordingEncoder>(factory(name), recorded);
    });

    {
        test::DebateRig rig;
        AppHarness h{test::with_user_settings(USER_SETTINGS)};
        const auto created =
            h.post("/sessions", {{"title", "Bridge"}, {"topic", "Should the city build the bridge?"}, {"goal", "Decide"}});
        ASSERT_EQ(created.status, 200) << created.body;
        const std::string id = created.json["id"];
        const auto started = h.post("/sessions/" + id + "/run");
        ASSERT_EQ(started.status, 200) << started.body;
        ASSERT_EQ(started.json["started"], true);
        h.await_on_loop([&] { return h.app().state().runner->wait_finished(id, "main"); });

        EXPECT_EQ(h.get("/sessions/" + id + "/run/status").json["session_status"], "concluded");
        EXPECT_EQ(h.get("/sessions/" + id + "/streams/main/result").status, 200);

        // The files were fetched once, verified, converted, and the download removed.
        for (const char* name : MODEL_FILES) EXPECT_EQ(hub.requests(name).size(), 1u) << name;
        std::string folder = model;  // "owner/name" is kept as "owner--name"
        folder.replace(folder.find('/'), 1, "--");
        const fs::path model_dir = cache.path() / folder / REVISION;
        EXPECT_TRUE(fs::exists(model_dir / "model.safetensors"));
        EXPECT_FALSE(fs::exists(model_dir / "pytorch_model.bin"));

        // Every stored score rests on cosines of the encoder's own vectors (the tiny model's 32
        // dimensions): each pairwise cosine is one of the recorded vectors' pairs, as stored.
        std::vector<std::vector<std::vector<float>>> calls;
        {
            std::lock_guard lock(recorded->mutex);
            calls = recorded->calls;
        }
        ASSERT_FALSE(calls.empty());
        std::set<double> cosines;
        for (const auto& vectors : calls) {
            for (const auto& v : vectors) {
                EXPECT_EQ(v.size(), 32u);
                double norm = 0;
                for (float x : v) norm += static_cast<double>(x) * x;
                EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
            }
            for (std::size_t a = 0; a < vectors.size(); ++a)
                for (std::size_t b = a + 1; b < vectors.size(); ++b)
                    cosines.insert(round_to(cosine_similarity(Embedding(vectors[a].begin(), vectors[a].end()),
                                                              Embedding(vectors[b].begin(), vectors[b].end())),
                                            4));
        }
        const json snapshots = h.get("/sessions/" + id + "/streams/main/consensus").json;
        ASSERT_TRUE(snapshots.is_array());
        ASSERT_GE(snapshots.size(), 2u);  // the disclosure and at least one critique round
        EXPECT_EQ(snapshots[0]["round"], 0);
        for (const json& snapshot : snapshots) {
            const json& score = snapshot["score"];
            ASSERT_EQ(score["pairwise_similarities"].size(), 3u) << snapshot.dump();
            double sum = 0;
            for (const json& pair : score["pairwise_similarities"]) {
                const double cosine = pair["cosine"].get<double>();
                EXPECT_TRUE(cosines.contains(cosine)) << pair.dump();
                sum += cosine;
            }
            EXPECT_NEAR(score["mean_cosine"].get<double>(), sum / 3.0, 1e-3) << snapshot.dump();
            const double composite = score["composite"].get<double>();
            EXPECT_GE(composite, 0.0);
            EXPECT_LE(composite, 1.0);
        }
    }
    set_local_encoder_factory({});
}

// The process keeps every encoder it loaded for the rest of its life, so this run goes in a fresh
// copy of the test program: it neither finds an encoder another test loaded under the default
// model name nor leaves the tiny model behind for the tests after it.
TEST(LocalEmbeddings, ARunWithDefaultSettingsIsScoredByTheNativeEncoder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            run_default_debate();
            std::fflush(stdout);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
