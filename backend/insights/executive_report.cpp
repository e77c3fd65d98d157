// Builds the executive report payload and its Markdown. Texts are cut and scanned by Unicode code
// point so a cut never splits a character.
#include "backend/insights/executive_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>

#include "backend/consensus/consensus_scorer.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/utf32.hpp"

namespace qv {

namespace {

constexpr std::size_t HEADLINE_LIMIT = 220;
constexpr std::size_t MAX_FINDINGS = 5;
constexpr std::size_t MAX_DISSENT_LOOKED_AT = 3;
constexpr std::size_t MAX_OPEN_QUESTIONS = 5;
constexpr std::size_t MAX_UNRESOLVED_CAVEATS = 5;

// ---- Unicode text -------------------------------------------------------------------------------

// Unicode white space, as a general-purpose strip() understands it.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::u32string_view strip(std::u32string_view s) {
    while (!s.empty() && is_unicode_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_unicode_space(s.back())) s.remove_suffix(1);
    return s;
}

std::u32string_view strip_right(std::u32string_view s) {
    while (!s.empty() && is_unicode_space(s.back())) s.remove_suffix(1);
    return s;
}

// ---- Tolerant reads -----------------------------------------------------------------------------

const json& member(const json& object, std::string_view key) {
    static const json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A list entry as text: strings as they are, anything else in its compact JSON form.
std::string entry_text(const json& value) { return value.is_string() ? value.get<std::string>() : dump_compact(value); }

std::vector<std::string> first_texts(const json& list, std::size_t limit) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (std::size_t i = 0; i < list.size() && i < limit; ++i) out.push_back(entry_text(list[i]));
    return out;
}

// A fraction as a whole percentage, halves to even.
std::int64_t percent(double fraction) { return static_cast<std::int64_t>(std::nearbyint(fraction * 100.0)); }

// ---- Sections -----------------------------------------------------------------------------------

std::string headline_of(const std::string& recommendation, const std::string& title) {
    const std::u32string decoded = text::utf8_decode(recommendation);
    const std::u32string_view text = strip(decoded);
    if (text.empty()) return title + " — no recommendation produced.";
    for (std::size_t i = 0; i < text.size() && i < HEADLINE_LIMIT; ++i) {
        const char32_t c = text[i];
        if (c != U'.' && c != U'!' && c != U'?') continue;
        const bool at_end = i + 1 == text.size();
        if (at_end || text[i + 1] == U' ' || text[i + 1] == U'\n' || text[i + 1] == U'\t') {
            return text::utf8_encode(strip(text.substr(0, i + 1)));
        }
    }
    if (text.size() <= HEADLINE_LIMIT) return text::utf8_encode(text);
    return text::utf8_encode(strip_right(text.substr(0, HEADLINE_LIMIT - 1))) + "…";
}

// The last sentence of the recommendation, without its end punctuation.
std::string last_sentence_of(const std::string& recommendation) {
    const std::u32string decoded = text::utf8_decode(recommendation);
    const std::u32string_view text = strip(decoded);
    if (text.empty()) return "";
    std::u32string unified(text);
    std::replace_if(unified.begin(), unified.end(), [](char32_t c) { return c == U'!' || c == U'?'; }, U'.');
    std::u32string_view last;
    std::u32string_view rest = unified;
    while (true) {
        const std::size_t dot = rest.find(U'.');
        const std::u32string_view piece = strip(rest.substr(0, dot));
        if (!piece.empty()) last = piece;
        if (dot == std::u32string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return text::utf8_encode(last.empty() ? text : last);
}

int status_rank(std::string_view status) {
    if (status == "confirmed") return 0;
    if (status == "reasonable") return 1;
    if (status == "speculative") return 2;
    return 3;
}

json top_findings_of(const json& evidence_chain) {
    struct Finding {
        std::string text;
        std::string status;
    };
    std::vector<Finding> findings;
    if (evidence_chain.is_array()) {
        for (const json& item : evidence_chain) {
            std::string text = text_of(member(item, "claim"));
            if (text.empty()) text = text_of(member(item, "text"));
            std::string status = text_of(member(item, "epistemic_status"));
            if (status.empty()) status = "speculative";
            findings.push_back({std::move(text), std::move(status)});
        }
    }
    std::stable_sort(findings.begin(), findings.end(),
                     [](const Finding& a, const Finding& b) { return status_rank(a.status) < status_rank(b.status); });
    if (findings.size() > MAX_FINDINGS) findings.resize(MAX_FINDINGS);
    json out = json::array();
    for (const auto& f : findings) {
        if (!f.text.empty()) out.push_back({{"text", f.text}, {"epistemic", f.status}});
    }
    return out;
}

json dissent_summary_of(const json& dissent) {
    json out = json::array();
    if (!dissent.is_array()) return out;
    for (std::size_t i = 0; i < dissent.size() && i < MAX_DISSENT_LOOKED_AT; ++i) {
        const std::string topic = text_of(member(dissent[i], "topic"));
        if (topic.empty()) continue;
        const json& positions = member(dissent[i], "positions");
        out.push_back({{"topic", topic}, {"positions", positions.is_object() ? positions : json::object()}});
    }
    return out;
}

// The caveat for a reported score that does not measure agreement, or nothing.
std::optional<std::string> unmeasured_caveat(const json& last_snapshot) {
    const json& nested = member(last_snapshot, "score");
    const auto reason = unmeasured_reason(nested.is_object() ? nested : last_snapshot);
    if (!reason) return std::nullopt;
    switch (*reason) {
        case UnmeasuredReason::single_seat:
            return "Only one panel member took part — with nobody to agree or disagree with, the consensus score "
                   "means nothing.";
        case UnmeasuredReason::nli_unavailable:
            return "The contradiction judge was unavailable — the consensus score rests on text similarity alone and "
                   "overstates agreement; no claim was checked against another.";
        case UnmeasuredReason::no_claims:
            return "The members stated no comparable claims — the consensus score rests on text similarity alone "
                   "and overstates agreement.";
    }
    return std::nullopt;
}

std::vector<std::string> caveats_of(const json& output, const std::string& exit_reason, double composite,
                                    const std::optional<std::string>& unmeasured) {
    std::vector<std::string> caveats = first_texts(member(member(output, "audit"), "unresolved_claims"),
                                                   MAX_UNRESOLVED_CAVEATS);
    if (exit_reason == "max_rounds") {
        caveats.emplace_back("Panel hit the hard round cap — treat the score as a floor, not a ceiling.");
    }
    if (exit_reason == "user") {
        caveats.emplace_back("Session was stopped by the user; synthesis may be based on fewer rounds than the default.");
    }
    if (composite < 0.5) {
        caveats.emplace_back(
            "Consensus score is in the dissent band — the panel did NOT find common ground. Use the dissent "
            "section carefully.");
    }
    if (unmeasured) caveats.push_back(*unmeasured);
    return caveats;
}

std::string_view badge_for(std::string_view status) {
    if (status == "confirmed") return "✅";
    if (status == "reasonable") return "◼︎";
    return "◻︎";
}

}  // namespace

ConsensusBand consensus_band(double c) {
    if (c >= 0.9) return {"strong", "Strong consensus"};
    if (c >= 0.8) return {"solid", "Solid consensus"};
    if (c >= 0.65) return {"majority", "Majority with reservations"};
    if (c >= 0.5) return {"split", "Split"};
    return {"dissent", "Dissent"};
}

std::string iso_timestamp_micros(std::chrono::system_clock::time_point moment) {
    using namespace std::chrono;
    const auto micros = time_point_cast<microseconds>(moment);
    const auto secs = floor<seconds>(micros);
    const auto fraction = (micros - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (fraction != 0) out += fmt::format(".{:06}", fraction);
    return out + "Z";
}

json generate_executive_report(std::string_view session_id, std::string_view stream_id, const json& session,
                               const json& result, const std::vector<json>& snapshots,
                               std::chrono::system_clock::time_point now) {
    std::string title = text_of(member(session, "title"));
    if (title.empty()) title = "Untitled session";

    const json& output = member(result, "output");
    const std::string recommendation = text_of(member(output, "recommendation"));
    const json& confidence = member(output, "confidence");

    double composite = 0.0;
    std::int64_t rounds = 0;
    std::optional<std::string> unmeasured;
    if (!snapshots.empty()) {
        const json& last = snapshots.back();
        unmeasured = unmeasured_caveat(last);
        const json& nested = member(member(last, "score"), "composite");
        const json& flat = member(last, "composite");
        composite = nested.is_number() ? nested.get<double>() : flat.is_number() ? flat.get<double>() : 0.0;
        const json& round_id = member(last, "round_id");
        const json& round = round_id.is_number() ? round_id : member(last, "round");
        rounds = round.is_number() ? round.get<std::int64_t>() : 0;
    }

    std::string exit_reason = text_of(member(output, "exit_reason"));
    if (exit_reason.empty()) exit_reason = text_of(member(result, "exit_reason"));
    if (exit_reason.empty()) exit_reason = "unknown";

    const std::string headline = headline_of(recommendation, title);
    std::string next_action = last_sentence_of(recommendation);
    if (next_action == headline) next_action.clear();

    const ConsensusBand band = consensus_band(composite);
    json payload = json::object();
    payload["session_id"] = session_id;
    payload["stream_id"] = stream_id;
    payload["generated_at"] = iso_timestamp_micros(now);
    payload["title"] = title;
    payload["headline"] = headline;
    payload["confidence_pct"] = confidence.is_number() ? percent(confidence.get<double>()) : 0;
    payload["consensus_pct"] = percent(composite);
    payload["consensus_band"] = band.id;
    payload["consensus_band_label"] = band.label;
    payload["rounds_completed"] = rounds;
    payload["exit_reason"] = exit_reason;
    payload["top_findings"] = top_findings_of(member(output, "evidence_chain"));
    payload["recommended_next_action"] = next_action;
    payload["dissent_summary"] = dissent_summary_of(member(output, "dissent"));
    payload["open_questions"] = first_texts(member(output, "open_questions"), MAX_OPEN_QUESTIONS);
    payload["caveats"] = caveats_of(output, exit_reason, composite, unmeasured);
    payload["markdown"] = render_executive_report_markdown(payload);
    return payload;
}

std::string render_executive_report_markdown(const json& p) {
    std::vector<std::string> lines;
    auto text = [&](std::string_view key) { return text_of(member(p, key)); };
    auto number = [&](std::string_view key) {
        const json& v = member(p, key);
        return v.is_number() ? v.dump() : std::string("0");
    };

    lines.push_back("# Executive Report — " + text("title"));
    lines.emplace_back();
    lines.push_back("**Verdict:** " + text("headline"));
    lines.emplace_back();
    lines.push_back("- Consensus: **" + number("consensus_pct") + " % — " + text("consensus_band_label") + "**");
    lines.push_back("- Synthesiser confidence: **" + number("confidence_pct") + " %**");
    lines.push_back("- Rounds completed: **" + number("rounds_completed") + "** (exit: " + text("exit_reason") + ")");
    lines.emplace_back();

    const json& findings = member(p, "top_findings");
    if (findings.is_array() && !findings.empty()) {
        lines.emplace_back("## Top findings");
        for (const json& f : findings) {
            lines.push_back("- " + std::string(badge_for(text_of(member(f, "epistemic")))) + " " +
                            text_of(member(f, "text")));
        }
        lines.emplace_back();
    }
    if (const std::string next = text("recommended_next_action"); !next.empty()) {
        lines.emplace_back("## Recommended next action");
        lines.push_back(next);
        lines.emplace_back();
    }
    const json& dissent = member(p, "dissent_summary");
    if (dissent.is_array() && !dissent.empty()) {
        lines.emplace_back("## Key dissent");
        for (const json& d : dissent) {
            lines.push_back("- **" + text_of(member(d, "topic")) + "**");
            const json& positions = member(d, "positions");
            if (!positions.is_object()) continue;
            for (const auto& [who, position] : positions.items()) {
                lines.push_back("  - *" + who + ":* " + entry_text(position));
            }
        }
        lines.emplace_back();
    }
    for (const auto& [key, heading, prefix] :
         {std::tuple{"open_questions", "## Open questions", "- "}, std::tuple{"caveats", "## Caveats", "- ⚠️ "}}) {
        const json& items = member(p, key);
        if (!items.is_array() || items.empty()) continue;
        lines.emplace_back(heading);
        for (const json& item : items) lines.push_back(prefix + entry_text(item));
        lines.emplace_back();
    }
    lines.emplace_back("---");
    lines.emplace_back(
        "_Generated deterministically from the Phase 5 output + consensus snapshots. No extra LLM call — "
        "regenerate freely._");

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

json executive_report_for_stream(const Persistence& store, std::string_view session_id, std::string_view stream_id) {
    const json session = store.load_session(session_id);
    const std::optional<json> result = store.load_result(session_id, stream_id);
    const std::vector<json> snapshots = store.read_jsonl(session_id, stream_id, CONSENSUS_SNAPSHOTS_FILE);
    return generate_executive_report(session_id, stream_id, session, result.value_or(json()), snapshots);
}

}  // namespace qv
