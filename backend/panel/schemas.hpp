// The structured answers every panel member must give: the Phase 1 position, the Phase 3 critique,
// the Phase 5 synthesis and the claim, evidence, dissent and audit items inside them.
//
// Each record is validated from the JSON value a model returned (after extraction, see
// json_extract.hpp) and written back as JSON with every field in declaration order, defaults filled
// in and ignored keys gone. Unknown-key policy per record: "rejected" fails the whole object,
// "ignored" drops the keys silently.
//
// Validation is strict about JSON types with two deliberate leniencies: a boolean may arrive as the
// text "true"/"false" (any letter case), and a `confidence` may arrive as a numeric text (taken as
// is, without percentage normalisation). An explicit null is accepted only where null is a value
// (`Evidence.note`); elsewhere it is a type error, like any other wrong type.
#pragma once

#include "backend/util/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// How sure a claim is: a closed vocabulary every claim carries.
enum class EpistemicStatus { confirmed, reasonable_inference, speculation, insufficient_data };

// A member's suggestion for the next dialogue mode; `none` keeps the current one.
enum class ModeSuggestion { full, compact, stenographic, none };

// Why a debate ended.
enum class ExitReason { consensus, saturation, max_rounds, stall, autonomous, user };

// Wire names of the closed vocabularies ("reasonable_inference", "none", "max_rounds", ...).
std::string_view to_string(EpistemicStatus value);
std::string_view to_string(ModeSuggestion value);
std::string_view to_string(ExitReason value);

// The value of a wire name, or nullopt when the text is not one of them (exact case).
std::optional<EpistemicStatus> parse_epistemic_status(std::string_view text);
std::optional<ModeSuggestion> parse_mode_suggestion(std::string_view text);
std::optional<ExitReason> parse_exit_reason(std::string_view text);

// One source for a claim. Unknown keys rejected.
struct Evidence {
    // Free form: a URL, a document citation, or "[unverified]" when the model has no source.
    std::string source;
    std::optional<std::string> note;

    bool operator==(const Evidence&) const = default;
};

// A claim before the message builder numbers it. Unknown keys rejected.
struct ClaimDraft {
    std::string text;  // at least one character
    std::vector<Evidence> evidence;
    bool speculation = false;
    EpistemicStatus epistemic_status = EpistemicStatus::reasonable_inference;
    // Self-reported, 0.0 to 1.0, independent of the status. Values above 1.0 are read as percent.
    double confidence = 0.7;

    bool operator==(const ClaimDraft&) const = default;
};

// A sealed Phase 1 position. Unknown keys ignored (models add `summary`, `methodology`, ...).
struct Phase1Output {
    std::string core_position;           // at least one character
    std::vector<ClaimDraft> key_claims;  // at least one claim
    // What the model itself is unsure about and the panel could settle.
    std::vector<std::string> uncertainties;
    // What only the session owner can answer (scope, intent, constraints).
    std::vector<std::string> questions_for_user;
    std::string recommendation_draft;  // at least one character

    bool operator==(const Phase1Output&) const = default;
};

// One Phase 3 turn. Unknown keys ignored.
struct CritiqueOutput {
    // Citations of other members' claims, written "@<ulid>.cNN".
    std::vector<std::string> point_of_agreement;
    // Critiques of other members' claims, citing them by id.
    std::vector<ClaimDraft> point_of_disagreement;
    std::vector<std::string> requested_clarification;
    std::string updated_position;  // at least one character
    std::vector<ClaimDraft> new_claims;
    ModeSuggestion suggest_mode_change = ModeSuggestion::none;
    bool consensus_ready = false;

    bool operator==(const CritiqueOutput&) const = default;
};

// A point where the panel did not agree. Unknown keys rejected.
struct DissentingPoint {
    std::string topic;
    // Member name to that member's position, in the order the model gave them.
    std::vector<std::pair<std::string, std::string>> positions;

    bool operator==(const DissentingPoint&) const = default;
};

// The synthesiser's account of the debate. Unknown keys ignored (models add counting fields).
struct SynthesisAudit {
    bool moderator_rules_followed = false;  // required
    std::vector<std::string> skipped_models;
    std::vector<json> role_reassignments;  // JSON objects of any shape
    std::vector<std::string> unresolved_claims;
    std::vector<std::string> dialogue_mode_history;

    bool operator==(const SynthesisAudit&) const = default;
};

// The final synthesis. Unknown keys rejected.
struct Phase5Output {
    std::string recommendation;  // structured Markdown, at least one character
    double confidence = 0.0;     // required; 0.0 to 1.0 after percentage normalisation
    std::vector<Evidence> evidence_chain;
    std::vector<DissentingPoint> dissent;
    std::vector<std::string> open_questions;
    SynthesisAudit audit;   // required
    ExitReason exit_reason = ExitReason::consensus;  // required

    bool operator==(const Phase5Output&) const = default;
};

// Validates a parsed JSON value into `Record` (any record above). Throws SchemaValidationError whose
// message lists every problem found, each as "<field path>: <problem>", joined with "; "
// (e.g. "key_claims[0].confidence: must be between 0.0 and 1.0 (got 1.5)").
template <typename Record>
Record validate_record(const json& value);

// The record's name as shown in error messages ("Phase1Output", ...).
template <typename Record>
inline constexpr std::string_view record_name = {};
template <> inline constexpr std::string_view record_name<Evidence> = "Evidence";
template <> inline constexpr std::string_view record_name<ClaimDraft> = "ClaimDraft";
template <> inline constexpr std::string_view record_name<Phase1Output> = "Phase1Output";
template <> inline constexpr std::string_view record_name<CritiqueOutput> = "CritiqueOutput";
template <> inline constexpr std::string_view record_name<DissentingPoint> = "DissentingPoint";
template <> inline constexpr std::string_view record_name<SynthesisAudit> = "SynthesisAudit";
template <> inline constexpr std::string_view record_name<Phase5Output> = "Phase5Output";

// The stored form: a JSON object with every field in declaration order, defaults filled in.
json to_json(const Evidence& value);
json to_json(const ClaimDraft& value);
json to_json(const Phase1Output& value);
json to_json(const CritiqueOutput& value);
json to_json(const DissentingPoint& value);
json to_json(const SynthesisAudit& value);
json to_json(const Phase5Output& value);

}  // namespace qv
