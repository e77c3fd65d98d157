// Embeddings: the dispatcher's error mapping, the local encoder cache (loaded once, off the loop),
// and the Voyage backend against its loopback fake (batches, retry ladder, rejected key, counts).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "backend/consensus/embeddings.hpp"
#include "backend/consensus/local_encoder.hpp"
#include "tests/consensus/support.hpp"
#include "tests/fakes/voyage_fake.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

using fakes::VoyageFake;
using testing_support::RetryWaitRecorder;
using testing_support::run;
using testing_support::set_test_key;

using EncodeFn = std::function<std::vector<std::vector<float>>(const std::vector<std::string>&)>;

class FakeEncoder : public LocalEncoder {
public:
    explicit FakeEncoder(EncodeFn fn) : fn_(std::move(fn)) {}
    std::vector<std::vector<float>> encode(const std::vector<std::string>& texts) override { return fn_(texts); }

private:
    EncodeFn fn_;
};

// One unit vector per text: its length and a constant, normalised.
std::vector<std::vector<float>> encode_lengths(const std::vector<std::string>& texts) {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back({static_cast<float>(t.size()), 1.0f});
    return out;
}

// The encoder cache lives for the process, so every test loads its own model name.
std::string fresh_model() {
    static std::atomic<int> n{0};
    return "test/encoder-" + std::to_string(++n);
}

EmbeddingsConfig local_config(std::string model) {
    EmbeddingsConfig c;
    c.provider = EmbeddingsProvider::bge_m3;
    c.model = std::move(model);
    return c;
}

// The message of the EmbeddingsError the call throws, and the name of the nested backend error.
std::pair<std::string, std::string> embed_error(const EmbeddingsClient& client, std::vector<std::string> texts) {
    try {
        run(client.embed(std::move(texts)));
    } catch (const EmbeddingsError& e) {
        std::string cause = "none";
        try {
            std::rethrow_if_nested(e);
        } catch (const Error& nested) {
            cause = std::string(nested.name());
        }
        return {e.what(), std::string(e.name()) + "<-" + cause};
    }
    ADD_FAILURE() << "no EmbeddingsError";
    return {};
}

class LocalEmbeddings : public testing::Test {
protected:
    void TearDown() override { set_local_encoder_factory({}); }
    std::atomic<int> constructions{0};

    void install(EncodeFn fn) {
        set_local_encoder_factory([this, fn](const std::string&) {
            ++constructions;
            return std::make_unique<FakeEncoder>(fn);
        });
    }
};

TEST_F(LocalEmbeddings, NotInstalledSaysSoInGerman) {
    set_local_encoder_factory({});
    EmbeddingsClient client(local_config(fresh_model()));
    auto [message, kinds] = embed_error(client, {"a"});
    EXPECT_EQ(kinds, "EmbeddingsError<-LocalEmbeddingsError");
    EXPECT_NE(message.find("nicht installiert"), std::string::npos) << message;
    EXPECT_NE(message.find("Einstellungen → Erweitert"), std::string::npos) << message;
    EXPECT_NE(message.find("voyage"), std::string::npos) << message;
}

TEST_F(LocalEmbeddings, EmptyInputTouchesNothing) {
    install(encode_lengths);
    EXPECT_TRUE(run(EmbeddingsClient(local_config(fresh_model())).embed({})).empty());
    EXPECT_TRUE(run(bge_m3_embed(local_config(fresh_model()), {})).empty());
    EXPECT_EQ(constructions, 0);
}

TEST_F(LocalEmbeddings, ConcurrentFirstCallsConstructOnce) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    set_local_encoder_factory([this, gate](const std::string&) {
        ++constructions;
        gate.wait();  // hold the load until both calls have asked for the model
        return std::make_unique<FakeEncoder>(encode_lengths);
    });
    const EmbeddingsClient client(local_config(fresh_model()));
    asio::io_context ioc{1};
    auto first = asio::co_spawn(ioc, client.embed({"one", "three"}), asio::use_future);
    auto second = asio::co_spawn(ioc, client.embed({"xx"}), asio::use_future);
    // Runs after both calls have started and missed the cache.
    asio::post(ioc, [&] { release.set_value(); });
    ioc.run();
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(constructions, 1);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0], (Embedding{3.0, 1.0}));
    EXPECT_EQ(a[1], (Embedding{5.0, 1.0}));
    EXPECT_EQ(b[0], (Embedding{2.0, 1.0}));
    // Later calls use the resident encoder.
    run(client.embed({"again"}));
    EXPECT_EQ(constructions, 1);
}

TEST_F(LocalEmbeddings, FailuresCarryTheirMessagesAndAFailedLoadIsRetried) {
    const std::string model = fresh_model();
    set_local_encoder_factory([this](const std::string&) -> std::unique_ptr<LocalEncoder> {
        ++constructions;
        throw std::runtime_error("disk full");
    });
    EmbeddingsClient client(local_config(model));
    EXPECT_EQ(embed_error(client, {"a"}).first, "Failed to load BGE-M3 model '" + model + "': disk full");
    EXPECT_EQ(embed_error(client, {"a"}).first, "Failed to load BGE-M3 model '" + model + "': disk full");
    EXPECT_EQ(constructions, 2);

    struct Case {
        EncodeFn fn;
        std::string message;
    };
    const std::vector<Case> cases{
        {[](const std::vector<std::string>&) -> std::vector<std::vector<float>> { throw std::runtime_error("boom"); },
         "BGE-M3 encode failed for 2 inputs: boom"},
        {[](const std::vector<std::string>&) { return std::vector<std::vector<float>>{{1.0f}}; },
         "BGE-M3 returned 1 vectors for 2 inputs"},
    };
    for (const auto& c : cases) {
        install(c.fn);
        auto [message, kinds] = embed_error(EmbeddingsClient(local_config(fresh_model())), {"a", "b"});
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(kinds, "EmbeddingsError<-LocalEmbeddingsError");
    }
}

TEST(EmbeddingsDispatch, UnknownProviderIsReported) {
    EmbeddingsConfig c;
    c.provider = static_cast<EmbeddingsProvider>(7);
    try {
        run(EmbeddingsClient(c).embed({"a"}));
        FAIL() << "no error";
    } catch (const EmbeddingsBackendMissing& e) {
        EXPECT_STREQ(e.what(),
                     "Unsupported embeddings provider '7'. Valid values are 'bge_m3' (local, default) and 'voyage' "
                     "(legacy).");
    }
}

class VoyageEmbeddings : public testing::Test {
protected:
    void SetUp() override {
        qv::set_env("QUORVANE_VOYAGE_BASE_URL", fake.base_url());
        set_test_key("voyage", "vk-test");
        config.provider = EmbeddingsProvider::voyage;
        config.model = "voyage-3-large";
        config.dimensions = 2048;
    }
    void TearDown() override {
        qv::set_env("QUORVANE_VOYAGE_BASE_URL", std::nullopt);
        set_test_key("voyage", "");
        set_voyage_attempt_timeout(std::nullopt);
    }

    VoyageFake fake;
    EmbeddingsConfig config;
    RetryWaitRecorder waits;
};

std::vector<std::string> numbered_texts(std::size_t n) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) texts.push_back("text number " + std::to_string(i));
    return texts;
}

TEST_F(VoyageEmbeddings, BatchesOf128InOrder) {
    const auto texts = numbered_texts(300);
    const auto vectors = run(EmbeddingsClient(config).embed(texts));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].input.size(), 128u);
    EXPECT_EQ(requests[1].input.size(), 128u);
    EXPECT_EQ(requests[2].input.size(), 44u);
    EXPECT_EQ(requests[1].input.front(), texts[128]);
    for (const auto& r : requests) {
        EXPECT_EQ(r.model, "voyage-3-large");
        EXPECT_EQ(r.input_type, "document");
        EXPECT_EQ(r.authorization, "Bearer vk-test");
    }
    ASSERT_EQ(vectors.size(), 300u);
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(vectors[i], VoyageFake::vector_for(texts[i])) << i;
    EXPECT_TRUE(waits.waits().empty());
}

TEST_F(VoyageEmbeddings, RetryLadder) {
    struct Case {
        int failures;
        std::vector<double> waits;
        bool succeeds;
    };
    for (const Case& c : {Case{1, {5.0}, true}, Case{3, {5.0, 20.0, 60.0}, true}, Case{4, {5.0, 20.0, 60.0}, false}}) {
        SCOPED_TRACE(c.failures);
        VoyageFake local;
        qv::set_env("QUORVANE_VOYAGE_BASE_URL", local.base_url());
        RetryWaitRecorder recorder;
        for (int i = 0; i < c.failures; ++i) local.fail_next(i % 2 ? 503 : 529, R"({"detail":"The server is overloaded."})");
        if (c.succeeds) {
            EXPECT_EQ(run(EmbeddingsClient(config).embed({"a", "b"})).size(), 2u);
        } else {
            auto [message, kinds] = embed_error(EmbeddingsClient(config), {"a", "b"});
            EXPECT_EQ(message, "Voyage embed call failed after 3 retries: Voyage API error 503: The server is overloaded.");
            EXPECT_EQ(kinds, "EmbeddingsError<-VoyageEmbeddingsError");
        }
        EXPECT_EQ(recorder.waits(), c.waits);
        EXPECT_EQ(local.requests().size(), static_cast<std::size_t>(std::min(c.failures + 1, 4)));
    }
}

TEST_F(VoyageEmbeddings, TimeOutsAreRetriedThenReported) {
    set_voyage_attempt_timeout(std::chrono::milliseconds(150));
    for (int i = 0; i < 4; ++i) fake.hang_next();
    auto [message, kinds] = embed_error(EmbeddingsClient(config), {"a"});
    EXPECT_EQ(message, "Voyage embed call failed after 3 retries: timed out after 0s");
    EXPECT_EQ(kinds, "EmbeddingsError<-VoyageEmbeddingsError");
    EXPECT_EQ(waits.waits(), (std::vector<double>{5.0, 20.0, 60.0}));
    EXPECT_EQ(fake.requests().size(), 4u);
}

TEST_F(VoyageEmbeddings, RejectedKeyIsNeverRetried) {
    fake.reject_key_next();
    auto [message, kinds] = embed_error(EmbeddingsClient(config), numbered_texts(200));
    EXPECT_EQ(message, "Voyage rejected the key: Voyage API error 401: Provided API key is invalid.");
    EXPECT_EQ(kinds, "EmbeddingsAuthError<-VoyageEmbeddingsAuthError");
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(waits.waits().empty());
}

TEST_F(VoyageEmbeddings, UnauthorizedInAnyErrorTextCountsAsRejectedKey) {
    fake.fail_next(400, R"({"detail":"Unauthorized: key revoked"})");
    EXPECT_THROW(run(EmbeddingsClient(config).embed({"a"})), EmbeddingsAuthError);
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(waits.waits().empty());
}

TEST_F(VoyageEmbeddings, MissingKeyFailsBeforeAnyRequest) {
    set_test_key("voyage", "");
    auto [message, kinds] = embed_error(EmbeddingsClient(config), {"a"});
    EXPECT_EQ(message, "No Voyage API key available — run onboarding or set VOYAGE_API_KEY");
    EXPECT_EQ(kinds, "EmbeddingsAuthError<-VoyageEmbeddingsAuthError");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(VoyageEmbeddings, EmptyInputLooksNothingUp) {
    set_test_key("voyage", "");
    EXPECT_TRUE(run(EmbeddingsClient(config).embed({})).empty());
    EXPECT_TRUE(run(voyage_embed(config, {})).empty());
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(VoyageEmbeddings, FewerVectorsThanTextsFailsWithoutPartialResult) {
    fake.answer_short_next(1);
    auto [message, kinds] = embed_error(EmbeddingsClient(config), numbered_texts(130));
    EXPECT_EQ(message, "Voyage returned 127 vectors for 128 inputs");
    EXPECT_EQ(kinds, "EmbeddingsError<-VoyageEmbeddingsError");
    EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace qv
