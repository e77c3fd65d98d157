// Validation of model answers into the phase output records, and their stored JSON form.
#include "backend/panel/schemas.hpp"

#include "backend/panel/errors.hpp"
#include "backend/util/text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>

namespace qv {
namespace {

// ---- closed vocabularies -------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> EPISTEMIC_NAMES{"confirmed", "reasonable_inference",
                                                          "speculation", "insufficient_data"};
constexpr std::array<std::string_view, 4> MODE_NAMES{"full", "compact", "stenographic", "none"};
constexpr std::array<std::string_view, 6> EXIT_NAMES{"consensus",  "saturation", "max_rounds",
                                                     "stall",      "autonomous", "user"};

template <typename Enum, std::size_t N>
std::optional<Enum> parse_name(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& names) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += i + 1 == N ? " or " : ", ";
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

// ---- problem collection --------------------------------------------------------------------------

// Collects every problem of one validation so the model (and the log) sees them all at once.
class Checker {
public:
    void fail(const std::string& path, const std::string& problem) {
        problems_.push_back(path.empty() ? problem : path + ": " + problem);
    }

    void throw_if_failed() const {
        if (problems_.empty()) return;
        std::string joined;
        for (const auto& p : problems_) {
            if (!joined.empty()) joined += "; ";
            joined += p;
        }
        throw SchemaValidationError(joined);
    }

private:
    std::vector<std::string> problems_;
};

std::string member_path(const std::string& base, std::string_view key) {
    return base.empty() ? std::string(key) : base + "." + std::string(key);
}

std::string item_path(const std::string& path, std::size_t index) {
    return fmt::format("{}[{}]", path, index);
}

std::string_view type_name(const json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "text";
    if (v.is_array()) return "a list";
    return "an object";
}

void wrong_type(Checker& c, const std::string& path, std::string_view expected, const json& v) {
    c.fail(path, fmt::format("must be {} (got {})", expected, type_name(v)));
}

// ---- value readers: each reports its own problems and returns a best-effort value --------------

std::string read_text(const json& v, const std::string& path, Checker& c, bool non_empty = false) {
    if (!v.is_string()) {
        wrong_type(c, path, "text", v);
        return {};
    }
    auto s = v.get<std::string>();
    if (non_empty && s.empty()) c.fail(path, "must hold at least one character");
    return s;
}

std::optional<std::string> read_optional_text(const json& v, const std::string& path, Checker& c) {
    if (v.is_null()) return std::nullopt;
    return read_text(v, path, c);
}

bool read_bool(const json& v, const std::string& path, Checker& c) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
        const std::string s = text::lower(v.get<std::string>());
        if (s == "true") return true;
        if (s == "false") return false;
    }
    wrong_type(c, path, "a boolean", v);
    return false;
}

// Numbers above 1.0 are percentages (95 -> 0.95); numeric text is taken as written.
double read_confidence(const json& v, const std::string& path, Checker& c) {
    double value = 0.0;
    if (v.is_number()) {
        value = v.get<double>();
        if (value > 1.0) value /= 100.0;
    } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) {
            c.fail(path, fmt::format("must be a number (got text '{}')", s));
            return 0.0;
        }
    } else {
        wrong_type(c, path, "a number", v);
        return 0.0;
    }
    if (!(value >= 0.0 && value <= 1.0)) {
        c.fail(path, fmt::format("must be between 0.0 and 1.0 (got {})", value));
    }
    return value;
}

template <typename Enum, std::size_t N>
Enum read_enum(const json& v, const std::string& path, Checker& c,
               const std::array<std::string_view, N>& names, Enum fallback) {
    if (!v.is_string()) {
        wrong_type(c, path, "text", v);
        return fallback;
    }
    const auto& s = v.get_ref<const std::string&>();
    if (auto parsed = parse_name<Enum>(names, s)) return *parsed;
    c.fail(path, fmt::format("must be one of {} (got '{}')", quoted_list(names), s));
    return fallback;
}

template <typename ReadItem>
auto read_list(const json& v, const std::string& path, Checker& c, ReadItem read_item)
    -> std::vector<decltype(read_item(v, path, c))> {
    std::vector<decltype(read_item(v, path, c))> out;
    if (!v.is_array()) {
        wrong_type(c, path, "a list", v);
        return out;
    }
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(read_item(v[i], item_path(path, i), c));
    return out;
}

std::vector<std::string> read_text_list(const json& v, const std::string& path, Checker& c) {
    return read_list(v, path, c, [](const json& item, const std::string& p, Checker& ck) {
        return read_text(item, p, ck);
    });
}

// ---- object helpers ------------------------------------------------------------------------------

enum class UnknownKeys { rejected, ignored };

// False (after reporting) when `v` is not an object; then the record keeps its defaults.
bool check_object(const json& v, const std::string& path, Checker& c, UnknownKeys policy,
                  std::initializer_list<std::string_view> known) {
    if (!v.is_object()) {
        wrong_type(c, path, "an object", v);
        return false;
    }
    if (policy == UnknownKeys::rejected) {
        for (const auto& [key, value] : v.items()) {
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                c.fail(member_path(path, key), "unknown field not permitted");
            }
        }
    }
    return true;
}

// Reads `key` into `out` when present; reports it when absent and required.
template <typename T, typename Read>
void field(const json& obj, std::string_view key, const std::string& path, Checker& c, bool required,
           T& out, Read read) {
    auto it = obj.find(std::string(key));
    const std::string p = member_path(path, key);
    if (it == obj.end()) {
        if (required) c.fail(p, "field required");
        return;
    }
    out = read(*it, p, c);
}

constexpr bool REQUIRED = true;
constexpr bool OPTIONAL = false;

// ---- record readers ------------------------------------------------------------------------------

Evidence read_evidence(const json& v, const std::string& path, Checker& c) {
    Evidence out;
    if (!check_object(v, path, c, UnknownKeys::rejected, {"source", "note"})) return out;
    field(v, "source", path, c, REQUIRED, out.source,
          [](const json& x, const std::string& p, Checker& ck) { return read_text(x, p, ck); });
    field(v, "note", path, c, OPTIONAL, out.note, read_optional_text);
    return out;
}

std::vector<Evidence> read_evidence_list(const json& v, const std::string& path, Checker& c) {
    return read_list(v, path, c, read_evidence);
}

ClaimDraft read_claim(const json& v, const std::string& path, Checker& c) {
    ClaimDraft out;
    if (!check_object(v, path, c, UnknownKeys::rejected,
                      {"text", "evidence", "speculation", "epistemic_status", "confidence"})) {
        return out;
    }
    field(v, "text", path, c, REQUIRED, out.text,
          [](const json& x, const std::string& p, Checker& ck) { return read_text(x, p, ck, true); });
    field(v, "evidence", path, c, OPTIONAL, out.evidence, read_evidence_list);
    field(v, "speculation", path, c, OPTIONAL, out.speculation, read_bool);
    field(v, "epistemic_status", path, c, OPTIONAL, out.epistemic_status,
          [](const json& x, const std::string& p, Checker& ck) {
              return read_enum(x, p, ck, EPISTEMIC_NAMES, EpistemicStatus::reasonable_inference);
          });
    field(v, "confidence", path, c, OPTIONAL, out.confidence, read_confidence);
    return out;
}

std::vector<ClaimDraft> read_claim_list(const json& v, const std::string& path, Checker& c) {
    return read_list(v, path, c, read_claim);
}

std::string read_non_empty_text(const json& v, const std::string& path, Checker& c) {
    return read_text(v, path, c, true);
}

std::string read_any_text(const json& v, const std::string& path, Checker& c) {
    return read_text(v, path, c);
}

Phase1Output read_phase1(const json& v, const std::string& path, Checker& c) {
    Phase1Output out;
    if (!check_object(v, path, c, UnknownKeys::ignored, {})) return out;
    field(v, "core_position", path, c, REQUIRED, out.core_position, read_non_empty_text);
    field(v, "key_claims", path, c, REQUIRED, out.key_claims,
          [](const json& x, const std::string& p, Checker& ck) {
              auto claims = read_claim_list(x, p, ck);
              if (x.is_array() && x.empty()) ck.fail(p, "must hold at least one item");
              return claims;
          });
    field(v, "uncertainties", path, c, OPTIONAL, out.uncertainties, read_text_list);
    field(v, "questions_for_user", path, c, OPTIONAL, out.questions_for_user, read_text_list);
    field(v, "recommendation_draft", path, c, REQUIRED, out.recommendation_draft,
          read_non_empty_text);
    return out;
}

CritiqueOutput read_critique(const json& v, const std::string& path, Checker& c) {
    CritiqueOutput out;
    if (!check_object(v, path, c, UnknownKeys::ignored, {})) return out;
    field(v, "point_of_agreement", path, c, OPTIONAL, out.point_of_agreement, read_text_list);
    field(v, "point_of_disagreement", path, c, OPTIONAL, out.point_of_disagreement, read_claim_list);
    field(v, "requested_clarification", path, c, OPTIONAL, out.requested_clarification,
          read_text_list);
    field(v, "updated_position", path, c, REQUIRED, out.updated_position, read_non_empty_text);
    field(v, "new_claims", path, c, OPTIONAL, out.new_claims, read_claim_list);
    field(v, "suggest_mode_change", path, c, OPTIONAL, out.suggest_mode_change,
          [](const json& x, const std::string& p, Checker& ck) {
              return read_enum(x, p, ck, MODE_NAMES, ModeSuggestion::none);
          });
    field(v, "consensus_ready", path, c, OPTIONAL, out.consensus_ready, read_bool);
    return out;
}

DissentingPoint read_dissent(const json& v, const std::string& path, Checker& c) {
    DissentingPoint out;
    if (!check_object(v, path, c, UnknownKeys::rejected, {"topic", "positions"})) return out;
    field(v, "topic", path, c, REQUIRED, out.topic, read_any_text);
    field(v, "positions", path, c, REQUIRED, out.positions,
          [](const json& x, const std::string& p, Checker& ck) {
              std::vector<std::pair<std::string, std::string>> positions;
              if (!x.is_object()) {
                  wrong_type(ck, p, "an object", x);
                  return positions;
              }
              for (const auto& [name, text] : x.items()) {
                  positions.emplace_back(name, read_text(text, member_path(p, name), ck));
              }
              return positions;
          });
    return out;
}

SynthesisAudit read_audit(const json& v, const std::string& path, Checker& c) {
    SynthesisAudit out;
    if (!check_object(v, path, c, UnknownKeys::ignored, {})) return out;
    field(v, "moderator_rules_followed", path, c, REQUIRED, out.moderator_rules_followed, read_bool);
    field(v, "skipped_models", path, c, OPTIONAL, out.skipped_models, read_text_list);
    field(v, "role_reassignments", path, c, OPTIONAL, out.role_reassignments,
          [](const json& x, const std::string& p, Checker& ck) {
              return read_list(x, p, ck, [](const json& item, const std::string& ip, Checker& ick) {
                  if (!item.is_object()) wrong_type(ick, ip, "an object", item);
                  return json(item);
              });
          });
    field(v, "unresolved_claims", path, c, OPTIONAL, out.unresolved_claims, read_text_list);
    field(v, "dialogue_mode_history", path, c, OPTIONAL, out.dialogue_mode_history, read_text_list);
    return out;
}

Phase5Output read_phase5(const json& v, const std::string& path, Checker& c) {
    Phase5Output out;
    if (!check_object(v, path, c, UnknownKeys::rejected,
                      {"recommendation", "confidence", "evidence_chain", "dissent", "open_questions",
                       "audit", "exit_reason"})) {
        return out;
    }
    field(v, "recommendation", path, c, REQUIRED, out.recommendation, read_non_empty_text);
    field(v, "confidence", path, c, REQUIRED, out.confidence, read_confidence);
    field(v, "evidence_chain", path, c, OPTIONAL, out.evidence_chain, read_evidence_list);
    field(v, "dissent", path, c, OPTIONAL, out.dissent,
          [](const json& x, const std::string& p, Checker& ck) {
              return read_list(x, p, ck, read_dissent);
          });
    field(v, "open_questions", path, c, OPTIONAL, out.open_questions, read_text_list);
    field(v, "audit", path, c, REQUIRED, out.audit, read_audit);
    field(v, "exit_reason", path, c, REQUIRED, out.exit_reason,
          [](const json& x, const std::string& p, Checker& ck) {
              return read_enum(x, p, ck, EXIT_NAMES, ExitReason::consensus);
          });
    return out;
}

// Runs one record reader on a fresh checker and throws once with everything it found.
template <typename Record, typename Read>
Record validate_with(const json& value, Read read) {
    Checker c;
    Record out = read(value, std::string(), c);
    c.throw_if_failed();
    return out;
}

template <typename T>
json list_to_json(const std::vector<T>& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

json list_to_json(const std::vector<std::string>& items) { return json(items); }

}  // namespace

// ---- vocabularies --------------------------------------------------------------------------------

std::string_view to_string(EpistemicStatus value) { return EPISTEMIC_NAMES[static_cast<std::size_t>(value)]; }
std::string_view to_string(ModeSuggestion value) { return MODE_NAMES[static_cast<std::size_t>(value)]; }
std::string_view to_string(ExitReason value) { return EXIT_NAMES[static_cast<std::size_t>(value)]; }

std::optional<EpistemicStatus> parse_epistemic_status(std::string_view text) {
    return parse_name<EpistemicStatus>(EPISTEMIC_NAMES, text);
}
std::optional<ModeSuggestion> parse_mode_suggestion(std::string_view text) {
    return parse_name<ModeSuggestion>(MODE_NAMES, text);
}
std::optional<ExitReason> parse_exit_reason(std::string_view text) {
    return parse_name<ExitReason>(EXIT_NAMES, text);
}

// ---- validation entry points ---------------------------------------------------------------------

template <>
Evidence validate_record<Evidence>(const json& value) {
    return validate_with<Evidence>(value, read_evidence);
}
template <>
ClaimDraft validate_record<ClaimDraft>(const json& value) {
    return validate_with<ClaimDraft>(value, read_claim);
}
template <>
Phase1Output validate_record<Phase1Output>(const json& value) {
    return validate_with<Phase1Output>(value, read_phase1);
}
template <>
CritiqueOutput validate_record<CritiqueOutput>(const json& value) {
    return validate_with<CritiqueOutput>(value, read_critique);
}
template <>
DissentingPoint validate_record<DissentingPoint>(const json& value) {
    return validate_with<DissentingPoint>(value, read_dissent);
}
template <>
SynthesisAudit validate_record<SynthesisAudit>(const json& value) {
    return validate_with<SynthesisAudit>(value, read_audit);
}
template <>
Phase5Output validate_record<Phase5Output>(const json& value) {
    return validate_with<Phase5Output>(value, read_phase5);
}

// ---- stored form ---------------------------------------------------------------------------------

json to_json(const Evidence& value) {
    json out = json::object();
    out["source"] = value.source;
    out["note"] = value.note ? json(*value.note) : json(nullptr);
    return out;
}

json to_json(const ClaimDraft& value) {
    json out = json::object();
    out["text"] = value.text;
    out["evidence"] = list_to_json(value.evidence);
    out["speculation"] = value.speculation;
    out["epistemic_status"] = to_string(value.epistemic_status);
    out["confidence"] = value.confidence;
    return out;
}

json to_json(const Phase1Output& value) {
    json out = json::object();
    out["core_position"] = value.core_position;
    out["key_claims"] = list_to_json(value.key_claims);
    out["uncertainties"] = list_to_json(value.uncertainties);
    out["questions_for_user"] = list_to_json(value.questions_for_user);
    out["recommendation_draft"] = value.recommendation_draft;
    return out;
}

json to_json(const CritiqueOutput& value) {
    json out = json::object();
    out["point_of_agreement"] = list_to_json(value.point_of_agreement);
    out["point_of_disagreement"] = list_to_json(value.point_of_disagreement);
    out["requested_clarification"] = list_to_json(value.requested_clarification);
    out["updated_position"] = value.updated_position;
    out["new_claims"] = list_to_json(value.new_claims);
    out["suggest_mode_change"] = to_string(value.suggest_mode_change);
    out["consensus_ready"] = value.consensus_ready;
    return out;
}

json to_json(const DissentingPoint& value) {
    json positions = json::object();
    for (const auto& [name, text] : value.positions) positions[name] = text;
    json out = json::object();
    out["topic"] = value.topic;
    out["positions"] = std::move(positions);
    return out;
}

json to_json(const SynthesisAudit& value) {
    json out = json::object();
    out["moderator_rules_followed"] = value.moderator_rules_followed;
    out["skipped_models"] = list_to_json(value.skipped_models);
    out["role_reassignments"] = json(value.role_reassignments);
    out["unresolved_claims"] = list_to_json(value.unresolved_claims);
    out["dialogue_mode_history"] = list_to_json(value.dialogue_mode_history);
    return out;
}

json to_json(const Phase5Output& value) {
    json out = json::object();
    out["recommendation"] = value.recommendation;
    out["confidence"] = value.confidence;
    out["evidence_chain"] = list_to_json(value.evidence_chain);
    out["dissent"] = list_to_json(value.dissent);
    out["open_questions"] = list_to_json(value.open_questions);
    out["audit"] = to_json(value.audit);
    out["exit_reason"] = to_string(value.exit_reason);
    return out;
}

}  // namespace qv
