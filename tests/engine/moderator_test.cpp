// The moderator: reading its answers, the fail-safe fallbacks and the prompt's context lines.
#include <gtest/gtest.h>

#include "backend/engine/moderator.hpp"
#include "tests/engine/support.hpp"

namespace qv {
namespace {

using testing_support::run;

ModeratorCall answering(std::string answer) {
    return [answer](ModeratorRequest) -> awaitable<std::vector<std::string>> { co_return std::vector<std::string>{answer}; };
}

ModeratorVerdict verdict_for(std::string answer, ModeratorConfig config = {},
                             std::optional<std::string> key = std::string("sk-ant-test")) {
    Moderator moderator(config, std::nullopt, answering(std::move(answer)),
                        [key](std::string_view) { return key; });
    return run(moderator.evaluate_round(2, {}, {0.4, 0.5}, 0, "full"));
}

TEST(Moderator, ReadsFencedRepairedAndNullishAnswers) {
    struct Case {
        const char* answer;
        const char* verdict;
        std::optional<std::string> mode;
    };
    const std::vector<Case> cases{
        {"```json\n{\"verdict\": \"stall_warning\", \"rationale\": \"little new\"}\n```", "stall_warning", std::nullopt},
        {"{\"verdict\": \"proceed\", \"rationale\": \"fine\",}", "proceed", std::nullopt},
        {"{\"verdict\": \"mode_confirm\", \"rationale\": \"r\", \"suggested_mode\": \" NULL \"}", "mode_confirm", std::nullopt},
        {"{\"verdict\": \"mode_confirm\", \"rationale\": \"r\", \"suggested_mode\": \"compact\", \"confidence\": 0.9}",
         "mode_confirm", std::string("compact")},
    };
    for (const auto& c : cases) {
        const auto v = verdict_for(c.answer);
        EXPECT_EQ(v.verdict, c.verdict) << c.answer;
        EXPECT_FALSE(v.degraded) << c.answer;
        EXPECT_EQ(v.suggested_mode, c.mode) << c.answer;
    }
}

TEST(Moderator, EveryFailureIsADegradedProceed) {
    const auto unknown = verdict_for("{\"verdict\": \"continue\", \"rationale\": \"r\"}");
    EXPECT_EQ(unknown.verdict, "proceed");
    EXPECT_TRUE(unknown.degraded);
    EXPECT_EQ(unknown.degraded_reason->rfind("ModeratorError: Moderator returned malformed verdict: ", 0), 0u);

    const auto no_key = verdict_for("{}", {}, std::nullopt);
    EXPECT_EQ(no_key.rationale, "Moderator unavailable: ModeratorError: No Anthropic key available for moderator");
    EXPECT_TRUE(no_key.degraded);

    ModeratorConfig openai;
    openai.provider = Provider::openai;
    const auto wrong = verdict_for("{\"verdict\": \"stall_exit\", \"rationale\": \"r\"}", openai);
    EXPECT_EQ(wrong.verdict, "proceed");
    EXPECT_EQ(wrong.degraded_reason, "ModeratorError: Only Anthropic moderator is supported, got openai");

    ModeratorConfig off;
    off.enabled = false;
    const auto disabled = verdict_for("{}", off);
    EXPECT_EQ(disabled.rationale, "Moderator disabled in config.");
    EXPECT_FALSE(disabled.degraded);
}

TEST(Moderator, PromptShowsTheLastSixScoresNewestFirstAndTheLanguage) {
    const auto with_history =
        moderator_system_prompt("", 9, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}, "compact", 1, std::nullopt);
    EXPECT_NE(with_history.find("most recent first): 0.800, 0.700, 0.600, 0.500, 0.400, 0.300\n"), std::string::npos);
    EXPECT_NE(with_history.find("You are the neutral moderator"), std::string::npos);
    EXPECT_EQ(with_history.find("IMPORTANT: Write your rationale"), std::string::npos);
    const auto fresh = moderator_system_prompt("Custom role.", 1, {}, "full", 0, std::string("German"));
    EXPECT_EQ(fresh.rfind("Custom role.\n\nYOUR JOB", 0), 0u);
    EXPECT_NE(fresh.find("trajectory (most recent first): no history yet"), std::string::npos);
    EXPECT_NE(fresh.find("IMPORTANT: Write your rationale in German."), std::string::npos);

    Message m;
    m.model_name = "A";
    m.content_full = std::string(600, 'y');
    const auto user = moderator_user_prompt(3, {m, m});
    EXPECT_EQ(user, "ROUND 3 MESSAGES:\n\n[A] " + std::string(500, 'y') + "\n\n[A] " + std::string(500, 'y') +
                        "\n\nProduce your verdict now.");
}

}  // namespace
}  // namespace qv
