// Claim audit: each rule and its fixed message, rule order per claim, the citation-language
// precedence, the counts summary and the severity of a set of warnings.
#include "backend/quality/claim_audit.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

const std::string LONG = "This claim text is long enough to pass";  // 38 characters

ClaimDraft claim(std::string text, EpistemicStatus status = EpistemicStatus::reasonable_inference,
                 std::vector<std::string> sources = {}, double confidence = 0.7) {
    ClaimDraft c;
    c.text = std::move(text);
    c.epistemic_status = status;
    c.confidence = confidence;
    for (auto& s : sources) c.evidence.push_back(Evidence{std::move(s), std::nullopt});
    return c;
}

const char* const NO_EVIDENCE = "Claim marked 'confirmed' but has no evidence entries.";
const char* const ALL_UNVERIFIED = "Claim marked 'confirmed' but all evidence is [unverified].";
const char* const VAGUE = "Vague citation language without a specific source";
const char* const PERCENT = "Specific percentage claim — verify it carries a citation";
const char* const YEAR = "Specific year citation — verify the source is named";
const char* const SHORT = "Claim text is very short; may be too terse to be meaningful.";

struct AuditCase {
    const char* name;
    ClaimDraft claim;
    std::vector<std::pair<std::string, std::string>> expected;  // (level, reason) in order
};

class ClaimRules : public testing::TestWithParam<AuditCase> {};

TEST_P(ClaimRules, Warnings) {
    const AuditCase& c = GetParam();
    const std::vector<ClaimDraft> claims{c.claim};
    const auto warnings = audit_claims(claims);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& w : warnings) {
        got.emplace_back(w.level, w.reason);
        EXPECT_EQ(w.claim_index, 0);
        EXPECT_EQ(w.claim_text, c.claim.text);
    }
    EXPECT_EQ(got, c.expected);
}

using S = EpistemicStatus;
using W = std::vector<std::pair<std::string, std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Table, ClaimRules,
    testing::Values(
        AuditCase{"clean", claim(LONG), W{}},
        AuditCase{"confirmed_without_evidence", claim(LONG, S::confirmed), W{{"alert", NO_EVIDENCE}}},
        AuditCase{"confirmed_all_unverified", claim(LONG, S::confirmed, {"[Unverified]", "  [unverified] n/a"}),
                  W{{"alert", ALL_UNVERIFIED}}},
        AuditCase{"confirmed_one_real_source", claim(LONG, S::confirmed, {"[Unverified]", "  [unverified] n/a", "Journal X"}),
                  W{}},
        AuditCase{"unverified_but_not_confirmed", claim(LONG, S::reasonable_inference, {"[unverified]"}), W{}},
        AuditCase{"speculation_at_085", claim(LONG, S::speculation, {}, 0.85), W{}},
        AuditCase{"speculation_at_086", claim(LONG, S::speculation, {}, 0.86),
                  W{{"warn", "High confidence (0.86) on a claim marked as speculation — these should usually move together."}}},
        AuditCase{"speculation_at_090_two_decimals", claim(LONG, S::speculation, {}, 0.9),
                  W{{"warn", "High confidence (0.90) on a claim marked as speculation — these should usually move together."}}},
        AuditCase{"confident_but_not_speculation", claim(LONG, S::confirmed, {"https://x.org"}, 0.99), W{}},
        AuditCase{"vague_citation_wins_over_percent", claim("According to recent studies, 40% of users switch"),
                  W{{"info", VAGUE}}},
        AuditCase{"vague_with_url_source", claim("According to recent studies, 40% of users switch",
                                                 S::reasonable_inference, {"https://example.org/study"}),
                  W{}},
        AuditCase{"vague_with_insufficient_data", claim("According to recent studies, 40% of users switch",
                                                        S::insufficient_data),
                  W{}},
        AuditCase{"percent_before_year", claim("Sales rose 40% in 2021 across the region"), W{{"info", PERCENT}}},
        AuditCase{"year_only", claim("The policy was introduced in 1998 nationwide"), W{{"info", YEAR}}},
        AuditCase{"colon_counts_as_concrete", claim("The policy was introduced in 1998 nationwide",
                                                    S::reasonable_inference, {"WHO: annual report"}),
                  W{}},
        AuditCase{"source_without_colon_not_concrete", claim("Research shows that sleep matters a lot",
                                                             S::reasonable_inference, {"Some journal"}),
                  W{{"info", VAGUE}}},
        AuditCase{"phrase_needs_whole_words", claim("Studies showcase many different outcomes"), W{}},
        AuditCase{"percent_needs_word_start", claim("Model x40% faster than the old baseline"), W{}},
        AuditCase{"four_digit_percent_ignored", claim("Growth of 1000% is rarely sustainable"), W{}},
        AuditCase{"year_needs_word_end", claim("Results were worse in 20215 simulations overall"), W{}},
        AuditCase{"year_outside_range", claim("The tradition started in 1850 in the north"), W{}},
        AuditCase{"upper_case_phrase", claim("STUDIES HAVE FOUND links between the two"), W{{"info", VAGUE}}},
        AuditCase{"nineteen_chars_short", claim("Exactly nineteen ch"), W{{"info", SHORT}}},
        AuditCase{"twenty_chars_not_short", claim("Exactly twenty chars"), W{}},
        AuditCase{"short_counts_characters_not_bytes", claim("Ünïcödé ïs çöüntéd ök"), W{}},
        AuditCase{"several_rules_in_order", claim("In 2020, 95% agreed", S::confirmed),
                  W{{"alert", NO_EVIDENCE}, {"info", PERCENT}, {"info", SHORT}}},
        AuditCase{"speculation_short_and_vague", claim("According to X", S::speculation, {}, 0.95),
                  W{{"warn", "High confidence (0.95) on a claim marked as speculation — these should usually move together."},
                    {"info", VAGUE},
                    {"info", SHORT}}}),
    [](const testing::TestParamInfo<AuditCase>& info) { return std::string(info.param.name); });

TEST(ClaimAudit, CritiqueIndicesRunAcrossBothLists) {
    CritiqueOutput out;
    out.updated_position = "U";
    out.point_of_disagreement = {claim(LONG), claim(LONG, S::confirmed)};
    out.new_claims = {claim("Too short")};
    const auto warnings = audit_critique_output(out);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].claim_index, 1);
    EXPECT_EQ(warnings[0].reason, NO_EVIDENCE);
    EXPECT_EQ(warnings[1].claim_index, 2);
    EXPECT_EQ(warnings[1].claim_text, "Too short");
}

TEST(ClaimAudit, Phase1AuditsKeyClaims) {
    Phase1Output out;
    out.key_claims = {claim(LONG), claim("Studies show it")};
    const auto warnings = audit_phase1_output(out);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].claim_index, 1);
    EXPECT_EQ(warnings[0].reason, VAGUE);
}

TEST(ClaimAudit, InvalidUtf8NeverFails) {
    const auto warnings = audit_claims(std::vector<ClaimDraft>{claim("in 2021 \xff\xfe broken bytes here")});
    ASSERT_FALSE(warnings.empty());
}

TEST(AuditWarning, JsonKeysInOrder) {
    EXPECT_EQ(dump_compact(to_json(AuditWarning{"warn", 3, "t", "r"})),
              R"({"level":"warn","claim_index":3,"claim_text":"t","reason":"r"})");
    EXPECT_EQ(dump_compact(to_json(AuditWarning{"info", std::nullopt, std::nullopt, "r"})),
              R"({"level":"info","claim_index":null,"claim_text":null,"reason":"r"})");
}

struct SummaryCase {
    const char* name;
    std::vector<std::string> levels;
    const char* counts;
    const char* severity;
};

class Summary : public testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, CountsAndSeverity) {
    std::vector<AuditWarning> warnings;
    for (const auto& level : GetParam().levels) warnings.push_back(AuditWarning{level, 0, "t", "r"});
    EXPECT_EQ(dump_compact(summarise_audit(warnings)), GetParam().counts);
    EXPECT_EQ(audit_severity(warnings), GetParam().severity);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Summary,
    testing::Values(SummaryCase{"none", {}, R"({"alert":0,"warn":0,"info":0})", "info"},
                    SummaryCase{"infos", {"info", "info"}, R"({"alert":0,"warn":0,"info":2})", "info"},
                    SummaryCase{"warn_beats_info", {"info", "warn"}, R"({"alert":0,"warn":1,"info":1})", "warn"},
                    SummaryCase{"alert_beats_all", {"warn", "alert", "info"}, R"({"alert":1,"warn":1,"info":1})", "alert"},
                    SummaryCase{"other_level_own_key", {"debug", "info", "debug"},
                                R"({"alert":0,"warn":0,"info":1,"debug":2})", "info"}),
    [](const testing::TestParamInfo<SummaryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
