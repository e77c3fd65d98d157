// Tests of dialogue compression with a recording fake of the digest call.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "backend/context/compressor.hpp"
#include "backend/net/asio.hpp"
#include "tests/support/run_awaitable.hpp"

namespace qv::context {
namespace {

using ::qv::test::run;

Message phase3_message(std::optional<int> round, std::string seat, std::string role, std::string text) {
    MessageArgs args;
    args.phase = 3;
    args.round = round;
    args.model_name = std::move(seat);
    args.role = std::move(role);
    args.stream_id = "main";
    args.session_id = "S1";
    args.content_full = std::move(text);
    return build_message(args);
}

Message turn(int round, std::string seat, std::string text) {
    return phase3_message(round, std::move(seat), "critique", std::move(text));
}

Message digest_message(std::string text) {
    return phase3_message(std::nullopt, std::string(DIGEST_MODEL_NAME), "synthesis", std::move(text));
}

SummariserConfig summariser(Provider provider) {
    SummariserConfig config;
    config.provider = provider;
    return config;
}

// Rounds first..last, seats A and B, text "<seat><round>".
std::vector<Message> rounds(int first, int last) {
    std::vector<Message> out;
    for (int r = first; r <= last; ++r)
        for (const char* seat : {"A", "B"}) out.push_back(turn(r, seat, seat + std::to_string(r)));
    return out;
}

std::vector<std::string> ids_of(const std::vector<Message>& messages) {
    std::vector<std::string> ids;
    for (const auto& m : messages) ids.push_back(m.id);
    return ids;
}

// Answers each digest call with the next scripted outcome: text blocks, or a thrown error.
struct FakeDigest {
    std::vector<DigestRequest> requests;
    std::deque<std::function<std::vector<std::string>()>> outcomes;

    DigestCall call() {
        return [this](DigestRequest request) -> awaitable<std::vector<std::string>> {
            requests.push_back(request);
            auto outcome = std::move(outcomes.front());
            outcomes.pop_front();
            co_return outcome();
        };
    }
    void answer(std::vector<std::string> blocks) {
        outcomes.push_back([blocks] { return blocks; });
    }
    void fail(std::string message) {
        outcomes.push_back([message]() -> std::vector<std::string> { throw Error(message); });
    }
};

KeyLookup key(std::optional<std::string> value) {
    return [value](std::string_view slot) { return slot == "anthropic" ? value : std::nullopt; };
}

constexpr const char* HEADER = "[Extractive digest — Haiku summariser unavailable]";

TEST(DialogueCompressor, NothingAgedOutKeepsEverythingWithoutCall) {
    FakeDigest fake;
    DialogueCompressor compressor({}, fake.call(), key("sk-test"));
    const auto input = rounds(1, 2);
    const auto out = run(compressor.compress(input, 3));
    EXPECT_TRUE(fake.requests.empty());
    EXPECT_EQ(ids_of(out.kept_rounds), ids_of(input));
    EXPECT_EQ(dump_compact(out.as_dict()),
              R"({"digest":"","digest_round_range":null,"kept_round_count":2,"compressed_round_count":0})");
}

TEST(DialogueCompressor, DigestsOlderRoundsThroughTheSummariser) {
    FakeDigest fake;
    fake.answer({"  Positions converged", "on B. \n"});
    DialogueCompressor compressor(summariser(Provider::anthropic), fake.call(), key("sk-test"));
    const auto input = rounds(1, 4);
    const auto out = run(compressor.compress(input, 5));

    EXPECT_EQ(out.digest, "Positions converged\non B.");
    EXPECT_EQ(out.digest_round_range, RoundRange(1, 2));
    EXPECT_EQ(out.compressed_round_count, 2);
    EXPECT_EQ(ids_of(out.kept_rounds), ids_of({input.begin() + 4, input.end()}));
    EXPECT_EQ(out.as_dict()["digest_round_range"], json::array({1, 2}));
    EXPECT_EQ(out.as_dict()["kept_round_count"], 2);

    ASSERT_EQ(fake.requests.size(), 1u);
    const auto& req = fake.requests[0];
    EXPECT_EQ(req.api_key, "sk-test");
    EXPECT_EQ(req.model, "claude-haiku-4-5-20251001");
    EXPECT_EQ(req.max_tokens, 1500);
    EXPECT_DOUBLE_EQ(req.temperature, 0.2);
    EXPECT_EQ(req.system, DIGEST_SYSTEM_PROMPT);
    for (const char* fragment : {"a dialogue compression engine for a multi-model debate system",
                                 "Keep the digest under 800 words.",
                                 "Do NOT invent content — if something is unclear, say 'unclear from compressed "
                                 "history'."})
        EXPECT_NE(req.system.find(fragment), std::string::npos) << fragment;
    EXPECT_EQ(req.user,
              "DIALOGUE HISTORY TO COMPRESS:\n\n[Round 1 — A] A1\n\n[Round 1 — B] B1\n\n[Round 2 — A] A2\n\n"
              "[Round 2 — B] B2\n\nProduce the digest now.");
}

TEST(DialogueCompressor, RoundlessMessagesAreNeitherDigestedNorReturned) {
    FakeDigest fake;
    DialogueCompressor compressor({}, fake.call(), key("sk-test"));
    auto input = rounds(3, 4);
    input.insert(input.begin(), digest_message("old digest"));
    const auto out = run(compressor.compress(input, 5));
    EXPECT_TRUE(fake.requests.empty());
    EXPECT_EQ(out.digest, "");
    EXPECT_EQ(ids_of(out.kept_rounds), ids_of({input.begin() + 1, input.end()}));
}

TEST(DialogueCompressor, ModelTroubleYieldsTheExtractiveDigest) {
    const std::string long_para(500, 'x');
    std::string umlauts;
    for (int i = 0; i < 250; ++i) umlauts += "ü";
    const std::vector<Message> input{
        turn(1, "A", long_para + "\n\nsecond paragraph"),
        turn(1, "B", "line one\nline two\n\nrest"),
        turn(2, "A", umlauts),
        turn(3, "A", "kept"),
    };
    std::string cut_umlauts;
    for (int i = 0; i < 200; ++i) cut_umlauts += "ü";
    const std::string expected = std::string(HEADER) + "\nRound 1 A: " + std::string(200, 'x') +
                                 "…\nRound 1 B: line one line two…\nRound 2 A: " + cut_umlauts + "…";

    struct Case {
        const char* name;
        Provider provider;
        std::optional<std::string> stored_key;
        std::function<void(FakeDigest&)> script;
        std::size_t calls;
    };
    const Case cases[] = {
        {"wrong provider", Provider::openai, "sk-test", [](FakeDigest&) {}, 0},
        {"no key", Provider::anthropic, std::nullopt, [](FakeDigest&) {}, 0},
        {"empty key", Provider::anthropic, "", [](FakeDigest&) {}, 0},
        {"api error", Provider::anthropic, "sk-test", [](FakeDigest& f) { f.fail("HTTP 529 overloaded"); }, 1},
        {"blank answer", Provider::anthropic, "sk-test", [](FakeDigest& f) { f.answer({" \n", ""}); }, 1},
        {"no text blocks", Provider::anthropic, "sk-test", [](FakeDigest& f) { f.answer({}); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDigest fake;
        c.script(fake);
        DialogueCompressor compressor(summariser(c.provider), fake.call(), key(c.stored_key));
        const auto out = run(compressor.compress(input, 5));
        EXPECT_EQ(out.digest, expected);
        EXPECT_EQ(out.digest_round_range, RoundRange(1, 2));
        EXPECT_EQ(out.compressed_round_count, 2);
        EXPECT_EQ(out.kept_rounds.size(), 1u);
        EXPECT_EQ(fake.requests.size(), c.calls);
    }
}

TEST(DialogueCompressor, OtherErrorsEscape) {
    FakeDigest fake;
    fake.outcomes.push_back([]() -> std::vector<std::string> { throw std::logic_error("cancelled"); });
    DialogueCompressor compressor({}, fake.call(), key("sk-test"));
    EXPECT_THROW(run(compressor.compress(rounds(1, 4), 5)), std::logic_error);
}

// The history after a first compression, as the dialogue holds it: the digest, then the kept rounds
// and the rounds played since.
std::vector<Message> after_first(const CompressedHistory& first, int last_round) {
    std::vector<Message> history{digest_message(first.digest)};
    history.insert(history.end(), first.kept_rounds.begin(), first.kept_rounds.end());
    const auto later = rounds(5, last_round);
    history.insert(history.end(), later.begin(), later.end());
    return history;
}

TEST(DialogueCompressor, SecondModelDigestCoversTheFirst) {
    FakeDigest fake;
    fake.answer({"First digest"});
    fake.answer({"Second digest"});
    DialogueCompressor compressor({}, fake.call(), key("sk-test"));
    const auto first = run(compressor.compress(rounds(1, 4), 5));
    const auto second = run(compressor.compress(after_first(first, 6), 7));

    ASSERT_EQ(fake.requests.size(), 2u);
    EXPECT_EQ(fake.requests[1].user,
              "DIALOGUE HISTORY TO COMPRESS:\n\n[Earlier digest — rounds 1–2] First digest\n\n[Round 3 — A] A3\n\n"
              "[Round 3 — B] B3\n\n[Round 4 — A] A4\n\n[Round 4 — B] B4\n\nProduce the digest now.");
    EXPECT_EQ(second.digest, "Second digest");
    EXPECT_EQ(second.digest_round_range, RoundRange(1, 4));
    EXPECT_EQ(second.compressed_round_count, 4);
    ASSERT_EQ(second.kept_rounds.size(), 4u);
    EXPECT_EQ(second.kept_rounds.front().round, 5);
}

TEST(DialogueCompressor, ForeignEarlierDigestAddsItsTextOnly) {
    FakeDigest fake;
    fake.answer({"First digest"});
    fake.answer({"Second digest"});
    DialogueCompressor first_compressor({}, fake.call(), key("sk-test"));
    const auto first = run(first_compressor.compress(rounds(1, 4), 5));
    // A compressor that did not write the earlier digest cannot know which rounds it covered.
    DialogueCompressor other({}, fake.call(), key("sk-test"));
    const auto second = run(other.compress(after_first(first, 6), 7));
    EXPECT_EQ(fake.requests[1].user.rfind("DIALOGUE HISTORY TO COMPRESS:\n\n[Earlier digest] First digest\n\n", 0), 0u);
    EXPECT_EQ(second.digest_round_range, RoundRange(3, 4));
    EXPECT_EQ(second.compressed_round_count, 2);
}

TEST(DialogueCompressor, SecondExtractiveDigestCoversTheFirst) {
    const std::string first_lines = "\nRound 1 A: A1…\nRound 1 B: B1…\nRound 2 A: A2…\nRound 2 B: B2…";
    const std::string second_lines = "\nRound 3 A: A3…\nRound 3 B: B3…\nRound 4 A: A4…\nRound 4 B: B4…";
    struct Case {
        const char* name;
        std::function<void(FakeDigest&)> script;
        std::string expected;
    };
    const Case cases[] = {
        {"both extractive", [](FakeDigest& f) { f.fail("down"); f.fail("down"); },
         HEADER + first_lines + second_lines},
        {"model then extractive", [](FakeDigest& f) { f.answer({"First digest"}); f.fail("down"); },
         std::string(HEADER) + "\nFirst digest" + second_lines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDigest fake;
        c.script(fake);
        DialogueCompressor compressor({}, fake.call(), key("sk-test"));
        const auto first = run(compressor.compress(rounds(1, 4), 5));
        const auto second = run(compressor.compress(after_first(first, 6), 7));
        EXPECT_EQ(second.digest, c.expected);
        EXPECT_EQ(second.digest_round_range, RoundRange(1, 4));
        EXPECT_EQ(second.compressed_round_count, 4);
    }
}

}  // namespace
}  // namespace qv::context
