// Builds the Markdown transcript and its file name. Titles are reduced with Unicode letter and digit
// classes, so a title in any script keeps its words.
#include "backend/insights/markdown_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <regex>

#include "backend/storage/persistence.hpp"
#include "backend/util/regex.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

std::string str(const json& v, std::string_view key) {
    if (!v.is_object()) return {};
    const auto it = v.find(std::string(key));
    if (it == v.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : dump_compact(*it);
}

// The first of the keys whose value is non-empty text (or any other non-null value, as JSON).
std::string first_of(const json& v, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (auto s = str(v, key); !s.empty()) return s;
    return {};
}

std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : dump_compact(v); }

double number_or_zero(const json& v, std::string_view key) {
    if (!v.is_object()) return 0.0;
    const auto it = v.find(std::string(key));
    return it != v.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string role_label(const json& session, std::string_view member) {
    const auto panel = session.find("panel_snapshot");
    if (panel == session.end() || !panel->is_array()) return {};
    for (const auto& seat : *panel)
        if (seat.is_object() && str(seat, "name") == member) return str(seat, "role_display_name");
    return {};
}

std::string member_heading(const json& session, std::string_view member) {
    const std::string role = role_label(session, member);
    return role.empty() ? std::string(member) : fmt::format("{} ({})", member, role);
}

bool is_moderator_verdict(const json& entry) {
    if (!entry.is_object() || !entry.contains("round") || entry["round"].is_null()) return false;
    const std::string source = str(entry, "source"), kind = str(entry, "kind");
    return source == "moderator" || source == "moderator_ai" || kind == "moderator_verdict" || kind == "round_verdict";
}

std::optional<long long> round_of(const json& entry) {
    const auto it = entry.find("round");
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->get<long long>();
}

std::string confidence_text(const json& v) {
    if (v.is_number_float()) return fmt::format("{:.2f}", v.get<double>());
    return as_text(v);
}

void evidence_lines(std::vector<std::string>& lines, const json& items) {
    for (const auto& item : items) {
        if (!item.is_object()) {
            lines.push_back("- " + as_text(item));
            continue;
        }
        const std::string text = first_of(item, {"note", "claim", "text"});
        const std::string source = first_of(item, {"source", "url"});
        std::string line = "- ";
        if (!text.empty()) line += text;
        if (!source.empty()) line += fmt::format("{}[{}]({})", text.empty() ? "" : " ", source, source);
        if (text.empty() && source.empty()) line += dump_compact(item);
        lines.push_back(line);
    }
}

void dissent_lines(std::vector<std::string>& lines, const json& items) {
    for (const auto& item : items) {
        if (!item.is_object()) {
            lines.push_back("- " + as_text(item));
            continue;
        }
        std::string text = first_of(item, {"topic", "text", "dissent"});
        const auto positions = item.find("positions");
        const bool has_positions = positions != item.end() && positions->is_object() && !positions->empty();
        if (text.empty() && !has_positions) text = dump_compact(item);
        std::string line = "- " + text;
        if (auto member = first_of(item, {"member", "model_name"}); !member.empty()) line += " (" + member + ")";
        lines.push_back(line);
        if (has_positions)
            for (auto it = positions->begin(); it != positions->end(); ++it)
                lines.push_back(fmt::format("  - **{}:** {}", it.key(), as_text(it.value())));
    }
}

bool non_empty_list(const json& v, std::string_view key) {
    const auto it = v.find(std::string(key));
    return it != v.end() && it->is_array() && !it->empty();
}

}  // namespace

std::string export_date(const json& timestamp) {
    if (!timestamp.is_string() || timestamp.get<std::string>().empty()) return "—";
    const std::string s = timestamp.get<std::string>();
    static const std::regex iso(R"(^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2})(:\d{2}(\.\d+)?)?(Z|\+00:00)?$)");
    std::smatch m;
    if (!std::regex_match(s, m, iso)) return s;
    return m[1].str() + " " + m[2].str() + " UTC";
}

std::string safe_export_title(std::string_view title) {
    std::string s(text::trim(title));
    static const std::pair<std::string_view, std::string_view> UMLAUTS[] = {
        {"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"ß", "ss"}, {"Ä", "Ae"}, {"Ö", "Oe"}, {"Ü", "Ue"}};
    for (const auto& [from, to] : UMLAUTS)
        for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    static const Regex spaces("\\s+");
    static const Regex unsafe("[^\\p{L}\\p{N}_\\-]");
    static const Regex underscores("_+");
    s = spaces.replace_all(s, "_");
    s = unsafe.replace_all(s, "");
    s = underscores.replace_all(s, "_");
    s = std::string(text::trim(s, "_"));
    if (s.empty()) s = "session_export";
    return std::string(text::utf8_prefix(s, 60));
}

std::string export_file_name(std::string_view title, std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("Quorvane_{}_{:04}_{:02}_{:02}.md", safe_export_title(title.empty() ? "session" : title),
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string export_content_disposition(std::string_view file_name) {
    std::string ascii;
    bool non_ascii = false;
    for (char c : file_name) {
        if (static_cast<unsigned char>(c) < 0x80) {
            if (c != '"' && c != '\\') ascii += c;
        } else {
            non_ascii = true;
        }
    }
    std::string value = "attachment; filename=\"" + ascii + "\"";
    if (non_ascii) {
        std::string encoded;
        for (unsigned char c : file_name) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                encoded += static_cast<char>(c);
            } else {
                encoded += fmt::format("%{:02X}", c);
            }
        }
        value += "; filename*=UTF-8''" + encoded;
    }
    return value;
}

std::string render_markdown_export(const ExportInput& in) {
    const json& session = in.session;
    std::vector<std::string> lines;
    const std::string title = str(session, "title");
    lines.push_back("# " + (title.empty() ? std::string("Untitled Session") : title));
    lines.push_back("");
    lines.push_back("**Topic:** " + str(session, "topic"));
    lines.push_back("**Goal:** " + str(session, "goal"));
    if (auto panel = session.find("panel_snapshot"); panel != session.end() && panel->is_array() && !panel->empty()) {
        lines.push_back("**Panel:**");
        for (const auto& seat : *panel) {
            std::string name = str(seat, "name");
            std::string line = "- **" + (name.empty() ? std::string("?") : name) + "**";
            if (auto role = str(seat, "role_display_name"); !role.empty()) line += " (" + role + ")";
            line += " — " + str(seat, "provider") + "/" + str(seat, "model");
            lines.push_back(line);
        }
    }
    lines.push_back("**Created:** " + export_date(session.value("created_at", json())));
    lines.insert(lines.end(), {"", "---", ""});

    if (!in.positions.empty()) {
        lines.insert(lines.end(), {"## Phase 1 — Sealed Positions", ""});
        for (const auto& p : in.positions) {
            lines.push_back("### " + member_heading(session, p.model_name));
            lines.insert(lines.end(), {"", p.content_full, "", "---", ""});
        }
    }

    if (!in.rounds.empty()) {
        lines.insert(lines.end(), {"## Phase 3 — Dialogue", ""});
        for (const auto& r : in.rounds) {
            lines.push_back(fmt::format("### Round {}", r.round));
            for (const auto& snap : in.snapshots) {
                if (round_of(snap) == r.round && snap.contains("composite") && snap["composite"].is_number()) {
                    lines.push_back(fmt::format("**Consensus score:** {:.3f}", snap["composite"].get<double>()));
                    break;
                }
            }
            lines.push_back("");
            for (const auto& m : r.messages) {
                lines.push_back("#### " + member_heading(session, m.model_name));
                lines.insert(lines.end(), {"", m.content_full, ""});
            }
            for (const auto& entry : in.interrupts) {
                if (!is_moderator_verdict(entry) || round_of(entry) != r.round) continue;
                lines.push_back(fmt::format("> **Moderator verdict:** {} — {}", first_of(entry, {"verdict", "content"}),
                                            first_of(entry, {"rationale", "reason"})));
                lines.push_back("");
            }
        }
        lines.insert(lines.end(), {"---", ""});
    }

    if (!in.snapshots.empty()) {
        lines.insert(lines.end(), {"## Consensus Score Trajectory", "", "| Round | Score | Cosine | Contradiction |",
                                   "|-------|-------|--------|---------------|"});
        std::vector<const json*> ordered;
        for (const auto& s : in.snapshots) ordered.push_back(&s);
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const json* a, const json* b) { return round_of(*a).value_or(0) < round_of(*b).value_or(0); });
        for (const json* s : ordered) {
            const auto round = round_of(*s);
            lines.push_back(fmt::format("| {} | {:.3f} | {:.3f} | {:.3f} |", round ? std::to_string(*round) : "?",
                                        number_or_zero(*s, "composite"), number_or_zero(*s, "mean_cosine"),
                                        number_or_zero(*s, "contradiction_rate")));
        }
        lines.insert(lines.end(), {"", "---", ""});
    }

    if (in.result && in.result->is_object() && !in.result->empty()) {
        const json& result = *in.result;
        const json synthesis = result.contains("output") && result["output"].is_object() ? result["output"] : result;
        lines.insert(lines.end(), {"## Phase 5 — Final Synthesis", ""});
        std::string synthesiser = first_of(result, {"synthesiser", "synthesiser_name", "model_name"});
        lines.push_back("**Synthesiser:** " + (synthesiser.empty() ? std::string("?") : synthesiser));
        // When the designated seat failed, another one wrote the synthesis: the reader should know.
        if (auto by = str(result, "synthesised_by"); !by.empty() && by != synthesiser)
            lines.push_back("**Synthesised by:** " + by);
        const std::string exit_reason = str(result, "exit_reason");
        lines.push_back("**Exit reason:** " + (exit_reason.empty() ? std::string("?") : exit_reason));
        if (auto c = synthesis.find("confidence"); c != synthesis.end() && !c->is_null())
            lines.push_back("**Confidence:** " + confidence_text(*c));
        lines.push_back("");
        if (auto rec = str(synthesis, "recommendation"); !rec.empty()) lines.insert(lines.end(), {rec, ""});
        if (non_empty_list(synthesis, "evidence_chain")) {
            lines.insert(lines.end(), {"### Evidence Chain", ""});
            evidence_lines(lines, synthesis["evidence_chain"]);
            lines.push_back("");
        }
        if (non_empty_list(synthesis, "dissent")) {
            lines.insert(lines.end(), {"### Preserved Dissent", ""});
            dissent_lines(lines, synthesis["dissent"]);
            lines.push_back("");
        }
        if (non_empty_list(synthesis, "open_questions")) {
            lines.insert(lines.end(), {"### Open Questions", ""});
            for (const auto& q : synthesis["open_questions"]) lines.push_back("- " + as_text(q));
            lines.push_back("");
        }
        if (auto audit = synthesis.find("audit"); audit != synthesis.end() && audit->is_object() && !audit->empty()) {
            lines.insert(lines.end(), {"### Audit", ""});
            for (auto it = audit->begin(); it != audit->end(); ++it)
                lines.push_back(fmt::format("- **{}:** {}", it.key(), as_text(it.value())));
            lines.push_back("");
        }
    }
    return text::join(lines, "\n");
}

ExportInput load_export_input(const Persistence& store, std::string_view session_id, std::string_view stream_id) {
    ExportInput in;
    in.session = store.load_session(session_id);
    in.positions = store.list_phase1_positions(session_id);
    for (int round : store.list_rounds(session_id, stream_id))
        in.rounds.push_back(ExportRound{round, store.list_round_messages(session_id, stream_id, round)});
    in.snapshots = store.read_jsonl(session_id, stream_id, CONSENSUS_SNAPSHOTS_FILE);
    in.interrupts = store.read_jsonl(session_id, stream_id, INTERRUPTS_FILE);
    in.result = store.load_result(session_id, stream_id);
    return in;
}

}  // namespace qv
