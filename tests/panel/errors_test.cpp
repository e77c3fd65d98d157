// Error kinds and signals of the panel engine, the retry-wait seam, and the tunables it reads.
#include "backend/constants.hpp"
#include "backend/panel/errors.hpp"
#include "backend/panel/retry_wait.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ModelErrors, KindsReportTheirNamesAndFamily) {
    const ModelSchemaError schema("s");
    const ModelAuthError auth("a");
    const ModelConfigError config("c");
    const Error* as_base[] = {&schema, &auth, &config};
    const char* names[] = {"ModelSchemaError", "ModelAuthError", "ModelConfigError"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(as_base[i]->name(), names[i]);
        EXPECT_NE(dynamic_cast<const ModelError*>(as_base[i]), nullptr);
    }
    EXPECT_EQ(dynamic_cast<const ModelError*>(static_cast<const Error*>(nullptr)), nullptr);
}

TEST(Phase1Failed, MessageListsFailuresWithCutMessages) {
    const std::string long_message(250, 'x');
    const Phase1Failed failed({{"Analyst", "ModelAuthError", "Anthropic rejected the key (401)"},
                               {"Skeptic", "ModelError", long_message}});
    EXPECT_EQ(std::string(failed.what()),
              "Phase 1 failed — 2 member(s) did not seal. Analyst: ModelAuthError: Anthropic rejected "
              "the key (401); Skeptic: ModelError: " + std::string(200, 'x'));
    EXPECT_EQ(failed.name(), "Phase1Failed");
    EXPECT_EQ(failed.failures().size(), 2u);
    const ModelError& as_model_error = failed;
    EXPECT_EQ(as_model_error.name(), "Phase1Failed");
}

TEST(ClarificationPause, IsNoErrorAndCutsItsMessage) {
    const ClarificationPauseRequested pause({{"What budget?", {"A", "B"}}, {std::string(400, 'q'), {"C"}}});
    const std::string what = pause.what();
    EXPECT_EQ(what.rfind("Clarification pause (phase1_5): What budget?; qqq", 0), 0u);
    EXPECT_EQ(what.size(), std::string("Clarification pause (phase1_5): ").size() + 300);
    EXPECT_EQ(pause.source(), "phase1_5");
    EXPECT_EQ(pause.questions()[0].asked_by, (std::vector<std::string>{"A", "B"}));
    const std::exception& base = pause;
    EXPECT_EQ(dynamic_cast<const Error*>(&base), nullptr);  // no model-error handler catches it
    EXPECT_EQ(ClarificationPauseRequested({}, "phase3_moderator").what(),
              std::string("Clarification pause (phase3_moderator): "));
}

struct LadderCase {
    std::vector<double> ladder;
    int attempt;
    double expected;
};

class Ladder : public testing::TestWithParam<LadderCase> {};

TEST_P(Ladder, EntryAtClampedIndex) {
    EXPECT_EQ(ladder_wait_seconds(GetParam().ladder, GetParam().attempt), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Ladder,
                         testing::Values(LadderCase{{5, 20, 60}, 0, 5}, LadderCase{{5, 20, 60}, 1, 20},
                                         LadderCase{{5, 20, 60}, 2, 60}, LadderCase{{5, 20, 60}, 7, 60},
                                         LadderCase{{5, 20, 60}, -1, 5}, LadderCase{{}, 3, 5},
                                         LadderCase{{2.0, 5.0}, 1, 5.0}));

TEST(RetryWait, ProviderLadderTotalsEightyFiveSeconds) {
    double total = 0;
    for (int attempt = 0; attempt < Retries::PROVIDER_COUNT; ++attempt) {
        total += ladder_wait_seconds(Retries::PROVIDER_BACKOFF_SECONDS, attempt);
    }
    EXPECT_EQ(total, 85.0);
    EXPECT_EQ(Timeouts::PANEL_CHAT_GOOGLE_MS, static_cast<std::int64_t>(Timeouts::PANEL_CHAT_SECONDS * 1000));
}

TEST(RetryWait, ScaleShortensRealWaitsAndRestores) {
    EXPECT_EQ(scaled_retry_wait(20.0), std::chrono::milliseconds(20000));
    {
        ScopedRetryWaitScale none(0.0);
        EXPECT_EQ(scaled_retry_wait(60.0), std::chrono::milliseconds(0));
        ScopedRetryWaitScale tiny(0.001);
        EXPECT_EQ(scaled_retry_wait(5.0), std::chrono::milliseconds(5));
        set_retry_wait_scale(-3);
        EXPECT_EQ(retry_wait_scale(), 0.0);
    }
    EXPECT_EQ(retry_wait_scale(), 1.0);
}

}  // namespace
}  // namespace qv
