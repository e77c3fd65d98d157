// The post-generation claim audit: flags suspicious claims (confirmed without evidence, overconfident
// speculation, citation language without a source, very short claims) as a quality signal only.
// It never fails, never blocks and never changes a model's output.
#pragma once

#include "backend/panel/schemas.hpp"
#include "backend/util/json.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

// Warning levels, most severe first.
inline constexpr std::string_view AUDIT_ALERT = "alert";
inline constexpr std::string_view AUDIT_WARN = "warn";
inline constexpr std::string_view AUDIT_INFO = "info";

// One quality flag.
struct AuditWarning {
    std::string level;                      // "alert", "warn" or "info"
    std::optional<int> claim_index;         // zero-based position in the audited list
    std::optional<std::string> claim_text;  // the claim's text
    std::string reason;                     // the fixed message of the rule that fired

    bool operator==(const AuditWarning&) const = default;
};

// {"level", "claim_index", "claim_text", "reason"}, exactly these keys in this order.
json to_json(const AuditWarning& warning);

// Runs every rule over every claim, in list order; a claim can collect several warnings.
// Never throws (beyond allocation).
std::vector<AuditWarning> audit_claims(std::span<const ClaimDraft> claims);

// audit_claims over the position's key claims.
std::vector<AuditWarning> audit_phase1_output(const Phase1Output& output);

// audit_claims over point_of_disagreement followed by new_claims, as one list (indices run across
// both).
std::vector<AuditWarning> audit_critique_output(const CritiqueOutput& output);

// Counts per level: {"alert": a, "warn": w, "info": i} always present in that order; a level
// outside the three gets its own key after them.
json summarise_audit(std::span<const AuditWarning> warnings);

// "alert" if any warning is an alert, else "warn" if any is a warn, else "info" (also for none).
std::string audit_severity(std::span<const AuditWarning> warnings);

}  // namespace qv
