// Phase output records: unknown-key policies, required fields, percentage normalisation, closed
// vocabularies, and the stored form with defaults in field order.
#include "backend/panel/errors.hpp"
#include "backend/panel/schemas.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

const char* const CLAIM = R"({"text": "A claim long enough to read"})";

std::string phase1_with(const std::string& claims, const std::string& extra = "") {
    return R"({"core_position": "P", "key_claims": )" + claims + R"(, "recommendation_draft": "R")" +
           extra + "}";
}

std::string phase5_with(const std::string& fields) {
    return R"({"recommendation": "Do X", "audit": {"moderator_rules_followed": true}, )" + fields + "}";
}

// Validates `text` as the named record and returns the stored form (throws on failure).
json validate_as(const std::string& record, const std::string& text) {
    const json value = parse_json(text);
    if (record == "Phase1Output") return to_json(validate_record<Phase1Output>(value));
    if (record == "CritiqueOutput") return to_json(validate_record<CritiqueOutput>(value));
    if (record == "Phase5Output") return to_json(validate_record<Phase5Output>(value));
    if (record == "ClaimDraft") return to_json(validate_record<ClaimDraft>(value));
    throw std::logic_error("unknown record " + record);
}

struct Rejected {
    const char* name;
    const char* record;
    std::string input;
    const char* explanation;  // must appear in the validation error
};

class RejectedAnswers : public testing::TestWithParam<Rejected> {};

TEST_P(RejectedAnswers, FailWithExplanation) {
    const Rejected& c = GetParam();
    try {
        validate_as(c.record, c.input);
        FAIL() << "accepted " << c.input;
    } catch (const SchemaValidationError& e) {
        EXPECT_NE(std::string(e.what()).find(c.explanation), std::string::npos) << e.what();
        EXPECT_EQ(e.name(), "SchemaValidationError");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectedAnswers,
    testing::Values(
        Rejected{"phase1_empty_key_claims", "Phase1Output", phase1_with("[]"),
                 "key_claims: must hold at least one item"},
        Rejected{"phase1_missing_core_position", "Phase1Output",
                 R"({"key_claims": [{"text": "x"}], "recommendation_draft": "R"})",
                 "core_position: field required"},
        Rejected{"phase1_empty_recommendation", "Phase1Output",
                 R"({"core_position": "P", "key_claims": [{"text": "x"}], "recommendation_draft": ""})",
                 "recommendation_draft: must hold at least one character"},
        Rejected{"claim_extra_key_fails_whole_output", "Phase1Output",
                 phase1_with(R"([{"text": "x", "id": "c01"}])"),
                 "key_claims[0].id: unknown field not permitted"},
        Rejected{"claim_empty_text", "ClaimDraft", R"({"text": ""})",
                 "text: must hold at least one character"},
        Rejected{"claim_bad_status", "ClaimDraft", R"({"text": "x", "epistemic_status": "certain"})",
                 "epistemic_status: must be one of"},
        Rejected{"confidence_150_is_1_5", "ClaimDraft", R"({"text": "x", "confidence": 150})",
                 "confidence: must be between 0.0 and 1.0 (got 1.5)"},
        Rejected{"confidence_negative", "ClaimDraft", R"({"text": "x", "confidence": -0.2})",
                 "confidence: must be between 0.0 and 1.0"},
        Rejected{"confidence_text_not_normalised", "ClaimDraft", R"({"text": "x", "confidence": "95"})",
                 "confidence: must be between 0.0 and 1.0 (got 95)"},
        Rejected{"confidence_boolean", "ClaimDraft", R"({"text": "x", "confidence": true})",
                 "confidence: must be a number"},
        Rejected{"evidence_extra_key", "ClaimDraft",
                 R"({"text": "x", "evidence": [{"source": "s", "url": "u"}]})",
                 "evidence[0].url: unknown field not permitted"},
        Rejected{"evidence_without_source", "ClaimDraft", R"({"text": "x", "evidence": [{"note": "n"}]})",
                 "evidence[0].source: field required"},
        Rejected{"critique_mode_outside_set", "CritiqueOutput",
                 R"({"updated_position": "U", "suggest_mode_change": "terse"})",
                 "suggest_mode_change: must be one of"},
        Rejected{"critique_missing_position", "CritiqueOutput", R"({"consensus_ready": true})",
                 "updated_position: field required"},
        Rejected{"critique_nested_claim_extra_key", "CritiqueOutput",
                 R"({"updated_position": "U", "new_claims": [{"text": "x", "score": 1}]})",
                 "new_claims[0].score: unknown field not permitted"},
        Rejected{"phase5_extra_top_level_key", "Phase5Output",
                 phase5_with(R"("confidence": 0.8, "exit_reason": "consensus", "summary": "s")"),
                 "summary: unknown field not permitted"},
        Rejected{"phase5_exit_reason_timeout", "Phase5Output",
                 phase5_with(R"("confidence": 0.8, "exit_reason": "timeout")"),
                 "exit_reason: must be one of"},
        Rejected{"phase5_missing_confidence", "Phase5Output", phase5_with(R"("exit_reason": "user")"),
                 "confidence: field required"},
        Rejected{"phase5_missing_audit", "Phase5Output",
                 R"({"recommendation": "r", "confidence": 0.5, "exit_reason": "user"})",
                 "audit: field required"},
        Rejected{"audit_missing_rules_flag", "Phase5Output",
                 R"({"recommendation": "r", "confidence": 0.5, "exit_reason": "user", "audit": {}})",
                 "audit.moderator_rules_followed: field required"},
        Rejected{"dissent_extra_key", "Phase5Output",
                 phase5_with(R"("confidence": 1, "exit_reason": "user", "dissent": [{"topic": "t", "positions": {}, "x": 1}])"),
                 "dissent[0].x: unknown field not permitted"},
        Rejected{"dissent_position_not_text", "Phase5Output",
                 phase5_with(R"("confidence": 1, "exit_reason": "user", "dissent": [{"topic": "t", "positions": {"A": 3}}])"),
                 "dissent[0].positions.A: must be text"},
        Rejected{"role_reassignment_not_object", "Phase5Output",
                 R"({"recommendation": "r", "confidence": 0.5, "exit_reason": "user", "audit": {"moderator_rules_followed": true, "role_reassignments": ["x"]}})",
                 "audit.role_reassignments[0]: must be an object"},
        Rejected{"top_level_list", "Phase1Output", R"([{"core_position": "P"}])",
                 "must be an object (got a list)"},
        Rejected{"null_for_defaulted_list", "CritiqueOutput",
                 R"({"updated_position": "U", "new_claims": null})", "new_claims: must be a list (got null)"}),
    [](const testing::TestParamInfo<Rejected>& info) { return std::string(info.param.name); });

TEST(RejectedAnswers, ReportsEveryProblemAtOnce) {
    try {
        validate_record<Phase1Output>(parse_json(R"({"key_claims": []})"));
        FAIL();
    } catch (const SchemaValidationError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("core_position: field required"), std::string::npos) << what;
        EXPECT_NE(what.find("key_claims: must hold at least one item"), std::string::npos) << what;
        EXPECT_NE(what.find("recommendation_draft: field required"), std::string::npos) << what;
    }
}

struct Accepted {
    const char* name;
    const char* record;
    std::string input;
    const char* stored;  // the stored form, compact, every field in order
};

class AcceptedAnswers : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedAnswers, StoreEveryFieldInOrder) {
    const Accepted& c = GetParam();
    const json stored = validate_as(c.record, c.input);
    EXPECT_EQ(dump_compact(stored), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedAnswers,
    testing::Values(
        Accepted{"claim_defaults", "ClaimDraft", CLAIM,
                 R"({"text":"A claim long enough to read","evidence":[],"speculation":false,"epistemic_status":"reasonable_inference","confidence":0.7})"},
        Accepted{"confidence_95_percent", "ClaimDraft", R"({"text": "x", "confidence": 95})",
                 R"({"text":"x","evidence":[],"speculation":false,"epistemic_status":"reasonable_inference","confidence":0.95})"},
        Accepted{"confidence_100_percent", "ClaimDraft", R"({"text": "x", "confidence": 100})",
                 R"({"text":"x","evidence":[],"speculation":false,"epistemic_status":"reasonable_inference","confidence":1.0})"},
        Accepted{"confidence_1_stays", "ClaimDraft", R"({"text": "x", "confidence": 1})",
                 R"({"text":"x","evidence":[],"speculation":false,"epistemic_status":"reasonable_inference","confidence":1.0})"},
        Accepted{"confidence_1_5_is_percent", "ClaimDraft", R"({"text": "x", "confidence": 1.5})",
                 R"({"text":"x","evidence":[],"speculation":false,"epistemic_status":"reasonable_inference","confidence":0.015})"},
        Accepted{"confidence_zero", "ClaimDraft", R"({"text": "x", "confidence": 0})",
                 R"({"text":"x","evidence":[],"speculation":false,"epistemic_status":"reasonable_inference","confidence":0.0})"},
        Accepted{"confidence_numeric_text", "ClaimDraft", R"({"text": "x", "confidence": "0.4"})",
                 R"({"text":"x","evidence":[],"speculation":false,"epistemic_status":"reasonable_inference","confidence":0.4})"},
        Accepted{"claim_keys_reordered_and_text_boolean", "ClaimDraft",
                 R"({"confidence": 0.9, "speculation": "True", "epistemic_status": "speculation", "evidence": [{"note": "n", "source": "[unverified]"}], "text": "x"})",
                 R"({"text":"x","evidence":[{"source":"[unverified]","note":"n"}],"speculation":true,"epistemic_status":"speculation","confidence":0.9})"},
        Accepted{"phase1_extra_key_dropped", "Phase1Output",
                 phase1_with(R"([{"text": "x"}])", R"(, "summary": "s", "methodology": {"a": 1})"),
                 R"({"core_position":"P","key_claims":[{"text":"x","evidence":[],"speculation":false,"epistemic_status":"reasonable_inference","confidence":0.7}],"uncertainties":[],"questions_for_user":[],"recommendation_draft":"R"})"},
        Accepted{"critique_defaults", "CritiqueOutput", R"({"updated_position": "U"})",
                 R"({"point_of_agreement":[],"point_of_disagreement":[],"requested_clarification":[],"updated_position":"U","new_claims":[],"suggest_mode_change":"none","consensus_ready":false})"},
        Accepted{"critique_full", "CritiqueOutput",
                 R"({"consensus_ready": true, "suggest_mode_change": "compact", "updated_position": "U", "point_of_agreement": ["@01J.c01"], "extra": 1})",
                 R"({"point_of_agreement":["@01J.c01"],"point_of_disagreement":[],"requested_clarification":[],"updated_position":"U","new_claims":[],"suggest_mode_change":"compact","consensus_ready":true})"},
        Accepted{"phase5_audit_counting_key_dropped", "Phase5Output",
                 R"({"exit_reason": "max_rounds", "audit": {"moderator_rules_followed": false, "total_rounds": 4, "role_reassignments": [{"from": "a", "to": "b"}]}, "confidence": 85, "recommendation": "## R", "dissent": [{"topic": "t", "positions": {"B": "no", "A": "yes"}}]})",
                 R"({"recommendation":"## R","confidence":0.85,"evidence_chain":[],"dissent":[{"topic":"t","positions":{"B":"no","A":"yes"}}],"open_questions":[],"audit":{"moderator_rules_followed":false,"skipped_models":[],"role_reassignments":[{"from":"a","to":"b"}],"unresolved_claims":[],"dialogue_mode_history":[]},"exit_reason":"max_rounds"})"}),
    [](const testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });

TEST(Vocabularies, RoundTripEveryName) {
    for (auto name : {"confirmed", "reasonable_inference", "speculation", "insufficient_data"}) {
        EXPECT_EQ(to_string(*parse_epistemic_status(name)), name);
    }
    for (auto name : {"full", "compact", "stenographic", "none"}) {
        EXPECT_EQ(to_string(*parse_mode_suggestion(name)), name);
    }
    for (auto name : {"consensus", "saturation", "max_rounds", "stall", "autonomous", "user"}) {
        EXPECT_EQ(to_string(*parse_exit_reason(name)), name);
    }
    EXPECT_FALSE(parse_exit_reason("timeout"));
    EXPECT_FALSE(parse_epistemic_status("Confirmed"));
}

TEST(StoredForm, ReadsBackEqual) {
    const auto first = validate_record<Phase5Output>(parse_json(
        R"({"recommendation": "r", "confidence": 0.5, "exit_reason": "stall", "evidence_chain": [{"source": "s"}], "audit": {"moderator_rules_followed": true, "skipped_models": ["A"]}})"));
    EXPECT_EQ(validate_record<Phase5Output>(to_json(first)), first);
}

}  // namespace
}  // namespace qv
