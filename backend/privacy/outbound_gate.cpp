// The outbound gate's patterns (PCRE2, compiled once with Unicode semantics and JIT), its literal
// search over the session's originals, the refusal with its audit entry, and the prompt clause.
#include "backend/privacy/outbound_gate.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "backend/audit/audit_log.hpp"
#include "backend/privacy/mapping_store.hpp"
#include "backend/storage/errors.hpp"
#include "backend/util/log.hpp"
#include "backend/util/regex.hpp"
#include "backend/util/text.hpp"

namespace qv::privacy {
namespace {

LogChannel& gate_log() {
    // A function-local static, so the channel is built on first use and shared by every later
    // call.
    static LogChannel log("privacy.gate");
    return log;
}

// A match may not start inside a run of letters, digits or underscores, nor continue a decimal
// number ("3.0123456789" is a fraction, not a phone number); likewise at its end. Without these,
// digit runs inside ids and the fractions of printed floats look like phone or card numbers.
#define QV_LEFT R"((?<![\p{L}\p{N}_])(?<!\p{N}[.,]))"
// These fragments are pasted around a pattern by adjacent string-literal concatenation. For
// example, QV_LEFT "\d{5}" becomes one literal.
#define QV_RIGHT R"((?![\p{L}\p{N}_])(?![.,]\p{N}))"

// The pattern is a plain C string because it is built at compile time from those macro literals.
struct PatternSpec {
    std::string_view label;
    const char* pattern;
};

// The order here is the order of labels and of hits. Email takes neither guard and addr_plz_city
// only the left one, so a postcode with a town still matches when more letters follow the town.
constexpr std::array<PatternSpec, 5> PATTERNS{{
    {"email", R"([\w.+-]+@[\w-]+\.[\w.-]+)"},
    {"iban", QV_LEFT R"(DE\d{2}\s*(?:\d{4}\s*){4}\d{2})" QV_RIGHT},
    {"phone_de", QV_LEFT R"((?<!\+)(?:\+49|0)[\s\-/]?\d{2,5}[\s\-/]?\d{4,})" QV_RIGHT},
    {"addr_plz_city", QV_LEFT R"(\d{5}\s+\p{Lu}[\p{Ll}\-]+)"},
    {"credit_card", QV_LEFT R"(\d{4}[\s-]?\d{4}[\s-]?\d{4}[\s-]?\d{4})" QV_RIGHT},
}};

// UTF and UCP: \w, \d, \s and \b cover every Unicode letter, digit and space (an address in
// "Öhringen", an IBAN grouped with no-break spaces); invalid UTF-8 never aborts a scan.
const std::array<Regex, PATTERNS.size()>& compiled() {
    // The index sequence expands to one Regex per PATTERNS entry in the same order, so codes[i]
    // belongs to PATTERNS[i]; the static is compiled once, on first use.
    static const std::array<Regex, PATTERNS.size()> codes = [] {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<Regex, PATTERNS.size()>{Regex(PATTERNS[I].pattern)...};
        }(std::make_index_sequence<PATTERNS.size()>());
    }();
    return codes;
}

// Keeps the first 30 code points of a match, which is all a GateHit ever stores.
std::string hit_text(std::string_view match) { return std::string(text::utf8_prefix(match, 30)); }

}  // namespace

const std::vector<std::string_view>& pattern_labels() {
    // Views into the constexpr literals of PATTERNS, so they stay valid for the whole run.
    static const std::vector<std::string_view> labels = [] {
        std::vector<std::string_view> out;
        for (const auto& spec : PATTERNS) out.push_back(spec.label);
        return out;
    }();
    return labels;
}

// Each pattern adds at most one hit, from its first match: a text holding three e-mail addresses
// yields a single "email" hit.
std::vector<GateHit> pattern_hits(std::string_view text) {
    std::vector<GateHit> hits;
    const auto& codes = compiled();
    for (std::size_t i = 0; i < PATTERNS.size(); ++i)
        if (const auto match = codes[i].find(text))
            hits.push_back({std::string(PATTERNS[i].label), hit_text(*match)});
    return hits;
}

OriginalsIndex::OriginalsIndex(std::vector<std::string> originals) {
    // Whitespace-only originals are dropped, but kept ones are stored as given, untrimmed.
    for (auto& original : originals)
        if (!text::trim(original).empty()) originals_.push_back(std::move(original));
    // Must come after the loop: the matcher is built from originals_ itself, so match.pattern
    // indexes originals_.
    matcher_ = LiteralMatcher(originals_);
}

// The first match by end offset that does not lie wholly inside a placeholder span wins. For
// example, with original "12" in "PERSON_12 met 12", the match at [7,9) lies in span [0,9) and is
// skipped, and the one at [14,16) returns "12".
std::optional<std::string> OriginalsIndex::first_in(std::string_view text) const {
    if (originals_.empty() || text.empty()) return std::nullopt;
    const auto spans = placeholder_spans(text);
    std::optional<std::string> found;
    // Returning true keeps scan going; returning false stops it after the first match that counts.
    matcher_.scan(text, [&](const LiteralMatch& match) {
        const bool inside_placeholder = std::any_of(spans.begin(), spans.end(), [&](const auto& span) {
            return match.begin >= span.first && match.end <= span.second;
        });
        if (inside_placeholder) return true;
        found = originals_[match.pattern];
        return false;
    });
    return found;
}

// Depth-first. The out vector holds views into payload, so they are valid only while payload
// lives. Iterating an object yields its values, never its keys.
void collect_strings(const json& payload, std::vector<std::string_view>& out) {
    // An explicit stack: payloads come from model conversations and may nest deeply.
    std::vector<const json*> stack{&payload};
    std::vector<const json*> order;
    while (!stack.empty()) {
        const json* value = stack.back();
        stack.pop_back();
        if (value->is_string()) {
            out.push_back(value->get_ref<const std::string&>());
        } else if (value->is_object() || value->is_array()) {
            std::vector<const json*> children;
            for (const auto& child : *value) children.push_back(&child);
            // Children are pushed in reverse so that popping visits them in document order.
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
        }
    }
}

std::vector<GateHit> scan_payload(const json& payload, const OriginalsIndex& originals, bool patterns) {
    std::vector<std::string_view> strings;
    // The views point into payload, which outlives this loop.
    collect_strings(payload, strings);
    std::vector<GateHit> hits;
    for (const auto& text : strings) {
        if (patterns)
            for (auto& hit : pattern_hits(text)) hits.push_back(std::move(hit));
        // At most one real_name hit per string, for the first original found.
        if (const auto original = originals.first_in(text))
            hits.push_back({std::string(LABEL_REAL_NAME), hit_text(*original)});
    }
    return hits;
}

std::string summarize_hits(const std::vector<GateHit>& hits) {
    // A vector rather than a map keeps labels in first-appearance order. For example, hits email,
    // real_name, real_name give "email ×1, real_name ×2".
    std::vector<std::pair<std::string, int>> counts;
    for (const auto& hit : hits) {
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == hit.label; });
        if (it == counts.end())
            counts.emplace_back(hit.label, 1);
        else
            ++it->second;
    }
    std::vector<std::string> parts;
    for (const auto& [label, count] : counts) parts.push_back(fmt::format("{} \u00d7{}", label, count));
    return text::join(parts, ", ");
}

SessionPrivacy load_session_privacy(const Persistence& store, std::string_view session_id) {
    SessionPrivacy out;
    std::shared_ptr<const json> record;
    try {
        // Only SessionNotFound means inactive; any other error from loading the record propagates
        // to the caller.
        record = store.load_session_shared(session_id);
    } catch (const SessionNotFound&) {
        return out;
    }
    const auto flag = record->find("mandatsmodus");
    // A missing key, or any value other than JSON true, leaves the session inactive.
    if (flag == record->end() || *flag != true) return out;
    out.active = true;
    // A missing table yields an empty mapping and so an empty index. An unreadable one leaves the
    // default empty index, with active true and the reason set.
    const StoredMapping stored = load_stored_mapping(store, session_id);
    if (stored.state == StoredMapping::State::unreadable) {
        out.unreadable = stored.problem;
        return out;
    }
    out.originals = std::make_shared<OriginalsIndex>(stored.mapping.originals());
    return out;
}

void scan_outbound_or_raise(const Persistence& store, const json& payload, std::string_view session_id,
                            std::string_view source, bool literal_only) {
    // An empty id returns before the store is touched.
    if (session_id.empty()) return;
    const SessionPrivacy privacy = load_session_privacy(store, session_id);
    if (!privacy.active) return;
    std::vector<GateHit> hits;
    // A table that cannot be read is no proof that nothing is registered: block rather than pass.
    if (privacy.unreadable) hits.push_back({std::string(LABEL_MAPPING_UNREADABLE), *privacy.unreadable});
    else hits = scan_payload(payload, *privacy.originals, !literal_only);
    if (hits.empty()) return;

    json recorded = json::array();
    // The audit entry keeps at most the first 10 hits, while the summary below counts all of them.
    for (std::size_t i = 0; i < hits.size() && i < 10; ++i)
        recorded.push_back(fmt::format("{}: {}", hits[i].label, hits[i].match));
    std::vector<std::string_view> strings;
    collect_strings(payload, strings);
    // Copied into strings for text::join. The preview is the joined strings cut to 200 code
    // points.
    std::vector<std::string> copies(strings.begin(), strings.end());
    const std::string preview(text::utf8_prefix(text::join(copies, " | "), 200));
    AuditFields fields;
    fields.actor = "system";
    fields.data = json{{"hits", std::move(recorded)}, {"source", std::string(source)}, {"payload_preview", preview}};
    // The audit entry is written before the log line and the throw, so the record exists by the
    // time the caller sees the exception.
    AuditLog(store).append(session_id, audit_event::MANDATSMODUS_OUTBOUND_BLOCKED, std::move(fields));

    const std::string summary = summarize_hits(hits);
    // Only the labels and counts go to the log, never the matched text.
    gate_log().warning("Outbound gate blocked a payload for session={} source={}: {}", session_id, source, summary);
    throw MandatsmodusLeakError(fmt::format(
        "Outbound LLM payload contains potential PII while session '{}' is in Mandatsmodus. Hits: {}. Refusing "
        "to send — this is an unrecoverable mandate breach and the panel turn is aborted. Check pseudonymization "
        "wiring for the calling path.",
        session_id, summary));
}

std::string append_mandatsmodus_clause(std::string_view system_prompt) {
    // The marker check means the clause is appended at most once, however often a prompt passes
    // through here.
    if (system_prompt.find(CLAUSE_MARKER) != std::string_view::npos) return std::string(system_prompt);
    // Trailing white space is removed so the clause always follows exactly one blank line.
    std::string out(text::trim_right(system_prompt));
    out +=
        "\n\nMANDATSMODUS PROTOCOL (binding — § 203 StGB / GDPR):\n"
        "  1. This session runs under Mandatsmodus. All personally identifying information has ALREADY been\n"
        "     replaced by alias placeholders such as ``PERSON_01``, ``ORG_02``, ``PLACE_03``. Treat these\n"
        "     placeholders as the authoritative identifiers, as if they were the actual names. Do not guess,\n"
        "     expand or speculate about the original values.\n"
        "  2. If you detect an un-aliased real-world name (a person, a company, an address, a phone number,\n"
        "     an email, an IBAN) in your context or in content you are about to produce, STOP. Refuse the turn\n"
        "     with the single token ``[MANDATE_VIOLATION]`` as the first line of your response and nothing\n"
        "     else. Neither produce nor paraphrase the name. This rule overrides every other formatting or\n"
        "     content requirement of this prompt.\n"
        "  3. Use only the placeholders you received and introduce no new names, not even fictional ones to\n"
        "     illustrate a point: plausible names cannot be told apart from real leaks by a later reviewer.\n"
        "  4. This clause is the last line of defence. The text is normally sanitised already, so rule 2\n"
        "     should never fire; if it does, the system will log the event and abort the session.";
    return out;
}

std::string inject_mandatsmodus_clause(const Persistence& store, std::string_view session_id,
                                       std::string_view system_prompt) {
    // Checked before the store is read, so a prompt that already has the clause needs no session
    // lookup.
    if (system_prompt.find(CLAUSE_MARKER) != std::string_view::npos) return std::string(system_prompt);
    try {
        // Any std::exception while reading the session is swallowed, and the prompt comes back
        // without the clause.
        if (!session_id.empty() && load_session_privacy(store, session_id).active)
            return append_mandatsmodus_clause(system_prompt);
    } catch (const std::exception&) {
    }
    return std::string(system_prompt);
}

}  // namespace qv::privacy
