// The NLI judge: answer parsing, the pair cache, the retry ladder and its neutral fallback, the
// errors that are never retried, and the batch that never fails for one pair.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "backend/consensus/nli_judge.hpp"
#include "backend/util/crypto.hpp"
#include "tests/consensus/support.hpp"

namespace qv {
namespace {

using testing_support::RetryWaitRecorder;
using testing_support::run;
using testing_support::set_test_key;

const std::vector<double> FULL_LADDER{5.0, 20.0, 60.0};

// A scripted judge model: each call takes the next step (the last one repeats) and is recorded.
struct ScriptedModel {
    using Step = std::function<std::string()>;
    std::deque<Step> steps;
    std::vector<std::pair<std::string, std::string>> calls;  // (system, user)

    NliModelCall callable() {
        return [this](std::string system, std::string user) -> awaitable<std::string> {
            calls.emplace_back(std::move(system), std::move(user));
            Step step = steps.size() > 1 ? steps.front() : steps.back();
            if (steps.size() > 1) steps.pop_front();
            co_return step();
        };
    }
};

ScriptedModel::Step answer(std::string text) {
    return [text] { return text; };
}
ScriptedModel::Step vendor_error(int status) {
    return [status]() -> std::string { throw NliVendorError(status, "HTTP " + std::to_string(status) + " Overloaded"); };
}

class NliJudgeTest : public testing::Test {
protected:
    void SetUp() override { set_test_key("anthropic", "sk-ant-test"); }
    void TearDown() override { set_test_key("anthropic", ""); }

    ScriptedModel model;
    RetryWaitRecorder waits;
};

struct ParseCase {
    const char* name;
    std::string text;
    NliLabel label;
    double confidence;
};

TEST(NliParse, AcceptsTheFormsModelsWrite) {
    const std::vector<ParseCase> cases{
        {"plain", R"({"label": "entail", "confidence": 0.9, "rationale": "A implies B."})", NliLabel::entail, 0.9},
        {"fenced_json", "```json\n{\"label\": \"contradict\", \"confidence\": 0.8, \"rationale\": \"r\"}\n```",
         NliLabel::contradict, 0.8},
        {"fenced_upper_no_newline", "```JSON {\"label\": \"neutral\", \"confidence\": 1, \"rationale\": \"r\"}```",
         NliLabel::neutral, 1.0},
        {"trailing_comma", R"({"label": "neutral", "confidence": 0.5, "rationale": "r",})", NliLabel::neutral, 0.5},
        {"integer_confidence_out_of_range", R"({"label": "entail", "confidence": 7, "rationale": "r"})",
         NliLabel::entail, 7.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NliResult r = parse_nli_response(c.text);
        EXPECT_EQ(r.label, c.label);
        EXPECT_DOUBLE_EQ(r.confidence, c.confidence);
        EXPECT_FALSE(r.fallback);
    }
}

TEST(NliParse, RejectsWhatTheSchemaDoesNotAllow) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"label": "entailment", "confidence": 0.9, "rationale": "r"})", "Judge response failed schema validation: "},
        {R"({"label": "entail", "confidence": 0.9, "rationale": "r", "extra": 1})",
         "Judge response failed schema validation: unexpected key 'extra'"},
        {R"({"label": "entail", "rationale": "r"})", "Judge response failed schema validation: missing key 'confidence'"},
        {R"({"label": "entail", "confidence": "high", "rationale": "r"})", "Judge response failed schema validation: "},
        {R"(["entail"])", "Judge response failed schema validation: "},
        // Prose alone is repaired into a JSON text, which then fails validation.
        {"I cannot decide.", "Judge response failed schema validation: expected a JSON object"},
        {R"({"label": "entail"} and then some words)", "Judge returned malformed response ("},
        // Nesting past any sane answer is refused before it is built, unclosed or closed.
        {std::string(40000, '[') + std::string(40000, ']'), "Judge returned malformed response ("},
        {R"({"label": )" + std::string(40000, '{'), "Judge returned malformed response ("},
        // A wrong answer is quoted only in part.
        {R"({"label": "entail", "confidence": 0.9, "rationale": ")" + std::string(5000, 'r') + "\", \"x\": 1}",
         "Judge response failed schema validation: unexpected key 'x'"},
    };
    for (const auto& [text, prefix] : cases) {
        SCOPED_TRACE(text);
        try {
            parse_nli_response(text);
            ADD_FAILURE() << "accepted";
        } catch (const NliError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
            EXPECT_LT(std::string(e.what()).size(), 1000u);
        }
    }
    try {
        parse_nli_response(R"({"label": "entail"} and then some words)");
        ADD_FAILURE() << "accepted";
    } catch (const NliError& e) {
        // The answer's length, never its text (it may restate the user's claims).
        EXPECT_NE(std::string(e.what()).find("; 39 bytes)"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("some words"), std::string::npos) << e.what();
    }
}

TEST(NliPrompt, KeyAndMessages) {
    EXPECT_EQ(nli_pair_key("A", "B"), sha256_hex("1:A1:B"));
    EXPECT_NE(nli_pair_key("A", "B"), nli_pair_key("B", "A"));
    // Pairs whose claims join to the same text around a separator stay apart.
    EXPECT_NE(nli_pair_key("x||", "y"), nli_pair_key("x", "||y"));
    EXPECT_NE(nli_pair_key("1:A", ""), nli_pair_key("", "1:A"));
    EXPECT_EQ(nli_user_message("x", "y"), "CLAIM A:\nx\n\nCLAIM B:\ny\n\nClassify the relationship now.");
    const std::string& system = nli_system_prompt();
    EXPECT_NE(system.find("LABELS:\nentail       : claim A logically supports or implies claim B\n"), std::string::npos);
    EXPECT_NE(system.find("{\n  \"label\": \"entail | contradict | neutral\",\n  \"confidence\": 0.0,\n"
                          "  \"rationale\": \"<one-sentence justification>\"\n}"),
              std::string::npos);
    EXPECT_TRUE(system.ends_with("Do NOT emit any text outside the\nJSON object."));
}

TEST_F(NliJudgeTest, CachesOrderedPairs) {
    model.steps = {answer(R"({"label": "entail", "confidence": 0.9, "rationale": "r"})")};
    NliJudge judge({}, model.callable());
    NliResult first = run(judge.judge("A", "B"));
    NliResult again = run(judge.judge("A", "B"));
    EXPECT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(again.label, first.label);
    EXPECT_EQ(model.calls[0].first, nli_system_prompt());
    EXPECT_EQ(model.calls[0].second, nli_user_message("A", "B"));
    run(judge.judge("B", "A"));
    EXPECT_EQ(model.calls.size(), 2u);
    EXPECT_EQ(judge.cache_size(), 2u);
    EXPECT_TRUE(waits.waits().empty());
    // Claims that join to the same text around "||" are different pairs, each judged once.
    run(judge.judge("x||", "y"));
    run(judge.judge("x", "||y"));
    EXPECT_EQ(model.calls.size(), 4u);
    EXPECT_EQ(model.calls[3].second, nli_user_message("x", "||y"));
}

TEST_F(NliJudgeTest, ParseFailuresAreRetriedThenNeutralIsCached) {
    model.steps = {answer(R"({"label": "entailment", "confidence": 0.9, "rationale": "r"})")};
    NliJudge judge({}, model.callable());
    NliResult r = run(judge.judge("A", "B"));
    EXPECT_EQ(model.calls.size(), 4u);
    EXPECT_EQ(waits.waits(), FULL_LADDER);
    EXPECT_EQ(r.label, NliLabel::neutral);
    EXPECT_EQ(r.confidence, 0.0);
    EXPECT_TRUE(r.fallback);
    EXPECT_EQ(r.rationale.rfind("NLI judge unavailable after 3 retries (Judge response failed schema validation", 0), 0u)
        << r.rationale;
    run(judge.judge("A", "B"));
    EXPECT_EQ(model.calls.size(), 4u);  // the fallback was cached
}

TEST_F(NliJudgeTest, OverloadedOnEveryAttemptDegradesAfterTheLadder) {
    model.steps = {vendor_error(529)};
    NliJudge judge({}, model.callable());
    NliResult r = run(judge.judge("A", "B"));
    EXPECT_EQ(model.calls.size(), 4u);
    EXPECT_EQ(waits.waits(), FULL_LADDER);
    EXPECT_TRUE(r.fallback);
    EXPECT_EQ(r.rationale, "NLI judge unavailable after 3 retries (HTTP 529 Overloaded)");
    EXPECT_EQ(judge.cache_size(), 1u);
}

TEST_F(NliJudgeTest, RecoversOnALaterAttempt) {
    model.steps = {vendor_error(500), vendor_error(0),
                   answer(R"({"label": "contradict", "confidence": 0.7, "rationale": "r"})")};
    NliJudge judge({}, model.callable());
    NliResult r = run(judge.judge("A", "B"));
    EXPECT_EQ(r.label, NliLabel::contradict);
    EXPECT_FALSE(r.fallback);
    EXPECT_EQ(waits.waits(), (std::vector<double>{5.0, 20.0}));
}

TEST_F(NliJudgeTest, RejectionsAreNeverRetriedNorCached) {
    struct Case {
        int status;
        bool auth;
        const char* message;
    };
    for (const Case& c : {Case{401, true, "Anthropic rejected the key (401)"},
                          Case{403, true, "Anthropic rejected the key (403)"},
                          Case{400, false, "Anthropic rejected the NLI request (400): HTTP 400 Overloaded"},
                          Case{404, false, "Anthropic rejected the NLI request (404): HTTP 404 Overloaded"},
                          Case{422, false, "Anthropic rejected the NLI request (422): HTTP 422 Overloaded"}}) {
        SCOPED_TRACE(c.status);
        ScriptedModel m;
        m.steps = {vendor_error(c.status)};
        NliJudge judge({}, m.callable());
        try {
            run(judge.judge("A", "B"));
            ADD_FAILURE() << "no error";
        } catch (const NliError& e) {
            EXPECT_EQ(dynamic_cast<const NliAuthError*>(&e) != nullptr, c.auth);
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(m.calls.size(), 1u);
        EXPECT_EQ(judge.cache_size(), 0u);
    }
    EXPECT_TRUE(waits.waits().empty());
}

TEST_F(NliJudgeTest, MissingKeyAndOtherProviderFailBeforeAnyCall) {
    set_test_key("anthropic", "");
    NliJudge judge({}, model.callable());
    EXPECT_THROW(
        {
            try {
                run(judge.judge("A", "B"));
            } catch (const NliAuthError& e) {
                EXPECT_STREQ(e.what(), "No Anthropic API key available — the NLI judge needs it");
                throw;
            }
        },
        NliAuthError);

    NliJudgeConfig openai;
    openai.provider = Provider::openai;
    NliJudge other(openai, model.callable());
    try {
        run(other.judge("A", "B"));
        ADD_FAILURE() << "no error";
    } catch (const NliError& e) {
        EXPECT_STREQ(e.what(), "Only 'anthropic' is supported, got 'openai'");
    }
    EXPECT_TRUE(model.calls.empty());
}

TEST_F(NliJudgeTest, BatchKeepsOrderAndTurnsFailuresNeutralWithoutCaching) {
    // Labels depend on the claim so results can be matched to pairs whatever the completion order.
    NliJudge judge({}, [this](std::string system, std::string user) -> awaitable<std::string> {
        model.calls.emplace_back(system, user);
        if (user.find("bad") != std::string::npos) throw NliVendorError(401, "invalid x-api-key");
        const bool contra = user.find("not") != std::string::npos;
        co_return std::string(R"({"label": ")") + (contra ? "contradict" : "entail") +
            R"(", "confidence": 0.6, "rationale": "r"})";
    });
    auto results = run(judge.judge_many({{"a", "b"}, {"a", "not b"}, {"bad", "b"}, {"c", "d"}}));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].label, NliLabel::entail);
    EXPECT_EQ(results[1].label, NliLabel::contradict);
    EXPECT_EQ(results[2].label, NliLabel::neutral);
    EXPECT_TRUE(results[2].fallback);
    EXPECT_EQ(results[2].confidence, 0.0);
    EXPECT_EQ(results[2].rationale, "Batch fallback after unexpected NliAuthError: Anthropic rejected the key (401)");
    EXPECT_EQ(results[3].label, NliLabel::entail);
    EXPECT_EQ(judge.cache_size(), 3u);

    EXPECT_TRUE(run(judge.judge_many({})).empty());
    EXPECT_EQ(model.calls.size(), 4u);
}

}  // namespace
}  // namespace qv
