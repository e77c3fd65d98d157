// Claim audit rules and their fixed messages. The three citation-language patterns run on PCRE2
// with Unicode word boundaries and digits; invalid UTF-8 simply does not match.
#include "backend/quality/claim_audit.hpp"

#include "backend/util/regex.hpp"
#include "backend/util/text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace qv {
namespace {

constexpr std::string_view REASON_CONFIRMED_NO_EVIDENCE =
    "Claim marked 'confirmed' but has no evidence entries.";
constexpr std::string_view REASON_CONFIRMED_UNVERIFIED =
    "Claim marked 'confirmed' but all evidence is [unverified].";
constexpr std::string_view REASON_SHORT = "Claim text is very short; may be too terse to be meaningful.";

// Speculation above this self-reported confidence is flagged.
constexpr double SPECULATION_CONFIDENCE_CEILING = 0.85;
// Claims shorter than this many characters are flagged.
constexpr std::size_t MIN_CLAIM_CHARS = 20;

struct CitationPattern {
    const char* pattern;
    std::string_view reason;
};

// Tried in this order on the lower-cased claim text; the first that matches decides.
constexpr std::array<CitationPattern, 3> CITATION_PATTERNS{{
    {R"(\b(?:according to|studies show|research shows|studies have found)\b)",
     "Vague citation language without a specific source"},
    {R"(\b\d{1,3}%)", "Specific percentage claim — verify it carries a citation"},
    {R"(\bin (?:19|20)\d{2}\b)", "Specific year citation — verify the source is named"},
}};

const std::array<Regex, 3>& compiled_patterns() {
    static const std::array<Regex, 3> codes{Regex(CITATION_PATTERNS[0].pattern), Regex(CITATION_PATTERNS[1].pattern),
                                            Regex(CITATION_PATTERNS[2].pattern)};
    return codes;
}

bool is_unverified(const Evidence& evidence) {
    return text::lower(text::trim(evidence.source)).starts_with("[unverified");
}

// A colon anywhere (which "://" includes) marks a concrete source: a URL, "WHO: report", a DOI.
bool has_concrete_source(const ClaimDraft& claim) {
    return std::any_of(claim.evidence.begin(), claim.evidence.end(),
                       [](const Evidence& e) { return e.source.find(':') != std::string::npos; });
}

const CitationPattern* first_citation_pattern(std::string_view text) {
    const std::string lowered = text::lower(text);
    const auto& codes = compiled_patterns();
    for (std::size_t k = 0; k < codes.size(); ++k) {
        if (codes[k].matches(lowered)) return &CITATION_PATTERNS[k];
    }
    return nullptr;
}

void audit_one(const ClaimDraft& claim, int index, std::vector<AuditWarning>& out) {
    const auto warn = [&](std::string_view level, std::string reason) {
        out.push_back(AuditWarning{std::string(level), index, claim.text, std::move(reason)});
    };
    const bool confirmed = claim.epistemic_status == EpistemicStatus::confirmed;
    if (confirmed && claim.evidence.empty()) {
        warn(AUDIT_ALERT, std::string(REASON_CONFIRMED_NO_EVIDENCE));
    }
    if (confirmed && !claim.evidence.empty() &&
        std::all_of(claim.evidence.begin(), claim.evidence.end(), is_unverified)) {
        warn(AUDIT_ALERT, std::string(REASON_CONFIRMED_UNVERIFIED));
    }
    if (claim.epistemic_status == EpistemicStatus::speculation &&
        claim.confidence > SPECULATION_CONFIDENCE_CEILING) {
        warn(AUDIT_WARN, fmt::format("High confidence ({:.2f}) on a claim marked as speculation — "
                                     "these should usually move together.",
                                     claim.confidence));
    }
    if (const CitationPattern* pattern = first_citation_pattern(claim.text)) {
        if (!has_concrete_source(claim) &&
            claim.epistemic_status != EpistemicStatus::insufficient_data) {
            warn(AUDIT_INFO, std::string(pattern->reason));
        }
    }
    if (text::utf8_length(claim.text) < MIN_CLAIM_CHARS) warn(AUDIT_INFO, std::string(REASON_SHORT));
}

}  // namespace

json to_json(const AuditWarning& warning) {
    json out = json::object();
    out["level"] = warning.level;
    out["claim_index"] = warning.claim_index ? json(*warning.claim_index) : json(nullptr);
    out["claim_text"] = warning.claim_text ? json(*warning.claim_text) : json(nullptr);
    out["reason"] = warning.reason;
    return out;
}

std::vector<AuditWarning> audit_claims(std::span<const ClaimDraft> claims) {
    std::vector<AuditWarning> out;
    for (std::size_t i = 0; i < claims.size(); ++i) audit_one(claims[i], static_cast<int>(i), out);
    return out;
}

std::vector<AuditWarning> audit_phase1_output(const Phase1Output& output) {
    return audit_claims(output.key_claims);
}

std::vector<AuditWarning> audit_critique_output(const CritiqueOutput& output) {
    std::vector<ClaimDraft> claims = output.point_of_disagreement;
    claims.insert(claims.end(), output.new_claims.begin(), output.new_claims.end());
    return audit_claims(claims);
}

json summarise_audit(std::span<const AuditWarning> warnings) {
    json counts = json::object();
    for (const auto level : {AUDIT_ALERT, AUDIT_WARN, AUDIT_INFO}) counts[std::string(level)] = 0;
    for (const auto& w : warnings) {
        auto& slot = counts[w.level];
        slot = slot.is_number() ? slot.get<int>() + 1 : 1;
    }
    return counts;
}

std::string audit_severity(std::span<const AuditWarning> warnings) {
    const json counts = summarise_audit(warnings);
    if (counts.at(std::string(AUDIT_ALERT)).get<int>() > 0) return std::string(AUDIT_ALERT);
    if (counts.at(std::string(AUDIT_WARN)).get<int>() > 0) return std::string(AUDIT_WARN);
    return std::string(AUDIT_INFO);
}

}  // namespace qv
