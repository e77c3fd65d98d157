// The directive catalogue, its selection rules and the directive block.
#include "backend/presets/directives.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "backend/util/text.hpp"

namespace qv {

namespace {

// Every user entry needs id, label and text; category, short_description and kind may also appear.
// FIELDS is the rule that both the preset file and preset_entry_problem check entries against.
constexpr std::array<std::string_view, 3> REQUIRED{"id", "label", "text"};
constexpr std::array<std::string_view, 3> OPTIONAL{"category", "short_description", "kind"};
constexpr PresetFields FIELDS{REQUIRED, OPTIONAL};

// The categories that take at most one primary, in the order a refusal looks at them. Every other
// category (the user's own included) takes any combination.
constexpr std::array<std::string_view, 4> ONE_PRIMARY_CATEGORIES{"language", "audience", "format", "scope"};

// Built once on first call and kept for the rest of the run. Each entry gives, in order, id,
// category, kind, a German label, a German short description and the English text that reaches the
// model. Ids must stay unique, because every lookup takes the first match. Addon entries may sit
// beside a primary of their own category without tripping the one-primary rule.
const std::vector<DirectivePreset>& builtins() {
    static const std::vector<DirectivePreset> presets{
        {"lang_de", "language", DirectiveKind::primary,
         "Auf Deutsch antworten",
         "Alle Ausgaben auf Deutsch. Phase-5-Synthese in grammatikalischem Deutsch.",
         "Respond in German. Use precise German technical vocabulary where appropriate. Phase 5 consensus synthesis must be in grammatically complete German."},
        {"lang_en", "language", DirectiveKind::primary,
         "Auf Englisch antworten",
         "Alle Ausgaben auf Englisch (Standard für internationale Themen).",
         "Respond in English. Use precise English technical vocabulary where appropriate."},
        {"lang_bilingual", "language", DirectiveKind::primary,
         "Zweisprachig (Deutsch + englische Schlüsselbegriffe)",
         "Deutscher Fließtext mit englischen Fachbegriffen in Klammern.",
         "Respond in German as the primary language, with English technical terms in parentheses on first use when the English term is more widely recognized."},
        {"audience_expert", "audience", DirectiveKind::primary,
         "Experten-Publikum",
         "Fachwissen vorausgesetzt. Fachvokabular frei verwendbar.",
         "The audience is itself expert in this topic. You may use precise technical vocabulary without defining terms. Do not pad with basics."},
        {"audience_executive", "audience", DirectiveKind::primary,
         "Entscheider / Executive",
         "Priorisiert Kernaussagen, Trade-offs und die eine empfohlene Aktion.",
         "The audience is a decision-maker who needs the high-level takeaway and the single recommended action first. Lead with the recommendation and the key trade-offs; put technical detail below. No jargon where plain language works."},
        {"audience_layperson", "audience", DirectiveKind::primary,
         "Laien-Publikum",
         "Fachbegriffe definieren. Analogien nutzen. Kein Jargon.",
         "The audience is a thoughtful layperson without domain training. Define every technical term the first time you use it. Use concrete analogies to explain mechanisms. Avoid jargon where plain language works."},
        {"audience_addon_exec_summary", "audience", DirectiveKind::addon,
         "+ Executive Summary (3-Punkte-Kernaussage)",
         "Zusätzlich eine 3–5-Punkte-Zusammenfassung oben.",
         "In addition to the primary audience, lead the response with a short executive summary — a 'Bottom line:' block of 3-5 bullets covering the recommendation, the key trade-off, and any decision the reader must make. This is consumed by a decision-maker scanning the page; keep it under 120 words."},
        {"audience_addon_lay_section", "audience", DirectiveKind::addon,
         "+ Laien-freundlicher Abschnitt",
         "Zusätzlich eine Laien-gerechte Zusammenfassung am Ende.",
         "In addition to the primary audience, end the response with a plain-language section labelled 'In plain words:' (or 'In einfachen Worten:' in German) that re-states the core finding without jargon. Aim for someone with no domain training — use analogies, define any term that appears, and keep sentences short."},
        {"format_bullets", "format", DirectiveKind::primary,
         "Aufzählungspunkte bevorzugen",
         "Aufzählungslisten für Enumerationen und Optionen.",
         "Prefer bullet lists for enumerations, options, pros/cons, and step-by-step procedures. Reserve prose for reasoning that cannot be reduced to a list."},
        {"format_prose", "format", DirectiveKind::primary,
         "Nur Fließtext",
         "Ganze Sätze und Absätze, keine Aufzählungslisten.",
         "Use narrative prose only. Avoid bullet lists. Full sentences and paragraphs even for multi-step reasoning."},
        {"format_mixed", "format", DirectiveKind::primary,
         "Gemischt (Fließtext + Listen je nach Bedarf)",
         "Fließtext für Argumente, Listen wo sinnvoll.",
         "Use whichever form fits each section best. Prose for reasoning chains and argumentation; bullet lists for enumerations, options, and stepwise procedures. Don't force either one."},
        {"format_addon_bullet_summary", "format", DirectiveKind::addon,
         "+ Stichpunkt-Zusammenfassung am Ende",
         "Unabhängig vom Primär-Format eine finale Stichpunkt-Zusammenfassung.",
         "In addition to the primary format, end with a bullet-point summary ('Summary:' or 'Zusammenfassung:' depending on language) listing the 3-5 most important takeaways. Keep the bullets short — one line each."},
        {"epistemic_confidence", "epistemic", DirectiveKind::primary,
         "Konfidenz quantifizieren",
         "Numerische Konfidenz (0–100 %) an jede Empfehlung anhängen.",
         "Attach a numeric confidence (0-100%) to every recommendation you make. When evidence is weak, say so explicitly with a low confidence value. Do not round up."},
        {"epistemic_worst_case", "epistemic", DirectiveKind::primary,
         "Worst-Case-Szenarien benennen",
         "Den Worst-Case immer neben dem erwarteten Ergebnis nennen.",
         "For every recommendation, explicitly name the plausible worst-case outcome and its approximate probability. Do not discuss expected outcomes without discussing the downside."},
        {"epistemic_flag_speculation", "epistemic", DirectiveKind::primary,
         "Spekulation explizit markieren",
         "Jede spekulative Aussage als [Spekulation] kennzeichnen.",
         "Any claim that is not directly supported by a citation or an accepted principle must be marked [speculation]. Do not present uncertain claims as if they were settled."},
        {"scope_eu", "scope", DirectiveKind::primary,
         "EU-regulatorischer Kontext",
         "EU-Rahmenwerke nutzen: DSGVO, EMA, CE-Kennzeichnung, AI Act.",
         "The operative regulatory context is the European Union. When legal or compliance questions arise, reason in terms of EU frameworks such as GDPR, EMA, CE marking, MDR, and the AI Act. Call out US-specific rules only when they are relevant as a point of contrast."},
        {"scope_us", "scope", DirectiveKind::primary,
         "US-regulatorischer Kontext",
         "US-Rahmenwerke nutzen: FDA, HIPAA, FCC, SEC.",
         "The operative regulatory context is the United States. When legal or compliance questions arise, reason in terms of US frameworks such as FDA, HIPAA, FCC, SEC, and state-specific rules. Call out EU rules only when they are relevant as a point of contrast."},
        {"scope_global", "scope", DirectiveKind::primary,
         "Global / mehrere Jurisdiktionen",
         "Regionale Unterschiede nennen, wenn sie die Antwort wesentlich beeinflussen.",
         "Treat the question globally. Where jurisdictions differ materially on the answer (EU vs US vs APAC vs other), name the difference and explain which jurisdiction's answer applies under which conditions."},
        {"scope_addon_eu_us_comparison", "scope", DirectiveKind::addon,
         "+ Expliziter EU-vs-US-Vergleich",
         "Zusätzlich einen Seite-an-Seite-Vergleich der EU- und US-Rahmenwerke.",
         "In addition to the primary regulatory scope, include an explicit 'EU vs US:' comparison block where the two frameworks diverge on this question. Name the specific rule / article / section on each side and the practical consequence of each."},
        {"ethics_medical_disclaimer", "ethics", DirectiveKind::primary,
         "Medizinischer Haftungsausschluss",
         "Jede konkrete medizinische Empfehlung als 'mit Arzt absprechen' rahmen.",
         "This panel is an expert discussion, not medical practice. Any actionable medical recommendation must be framed as 'talk to your physician' rather than direct clinical advice. Information about mechanisms, evidence, and trade-offs is fine — direct 'do this to your body' instructions are not."},
        {"ethics_legal_disclaimer", "ethics", DirectiveKind::primary,
         "Juristischer Haftungsausschluss",
         "Juristische Schlussfolgerungen als 'mit zugelassenem Anwalt in deiner Jurisdiktion klären' rahmen.",
         "This panel is an expert discussion, not legal practice. Any actionable legal conclusion must be framed as 'consult a licensed attorney in your jurisdiction' rather than direct legal advice. Explaining doctrine, case law, and trade-offs is fine."},
    };
    // Returned by reference; list_presets copies the whole vector before appending user presets.
    return presets;
}

// id, label and text are read without checks, so the entry must already have passed the FIELDS
// check. A missing category becomes "custom" and a missing short_description an empty string. A
// stored kind is not read, so every user preset comes back as a primary.
DirectivePreset from_entry(const json& entry) {
    return DirectivePreset{
        .id = entry["id"].get<std::string>(),
        .category = entry.contains("category") ? entry["category"].get<std::string>() : "custom",
        .kind = DirectiveKind::primary,
        .label = entry["label"].get<std::string>(),
        .short_description = entry.contains("short_description") ? entry["short_description"].get<std::string>() : "",
        .text = entry["text"].get<std::string>(),
    };
}

}  // namespace

// Every value other than addon is named primary.
std::string_view directive_kind_name(DirectiveKind kind) { return kind == DirectiveKind::addon ? "addon" : "primary"; }

json directive_preset_json(const DirectivePreset& preset) {
    // All six fields are written, an empty short_description included; this is also the form
    // save_user_preset stores.
    return json{{"id", preset.id},
                {"category", preset.category},
                {"kind", directive_kind_name(preset.kind)},
                {"label", preset.label},
                {"short_description", preset.short_description},
                {"text", preset.text}};
}

// The span views the static vector, so it stays valid for the whole run.
std::span<const DirectivePreset> builtin_directive_presets() { return builtins(); }

// User presets live in user_directive_presets.json inside config_dir, checked against FIELDS.
DirectiveCatalogue::DirectiveCatalogue(std::filesystem::path config_dir)
    : file_(std::move(config_dir) / "user_directive_presets.json", FIELDS) {}

std::vector<DirectivePreset> DirectiveCatalogue::user_presets() const {
    // Built afresh from file_.usable_entries() on each call; entries the file does not count as
    // usable never show up here.
    std::vector<DirectivePreset> presets;
    for (const json& entry : file_.usable_entries()) presets.push_back(from_entry(entry));
    return presets;
}

std::vector<DirectivePreset> DirectiveCatalogue::list_presets() const {
    // Built-ins come first in their fixed order, then user presets. Since get_preset,
    // validate_selection and resolve all take the first match, a user preset reusing a built-in id
    // is listed but the built-in always wins.
    std::vector<DirectivePreset> presets = builtins();
    for (DirectivePreset& preset : user_presets()) presets.push_back(std::move(preset));
    return presets;
}

std::optional<DirectivePreset> DirectiveCatalogue::get_preset(std::string_view id) const {
    // The full list is rebuilt on each call, and the first match is moved out of that temporary
    // copy.
    for (DirectivePreset& preset : list_presets())
        if (preset.id == id) return std::move(preset);
    return std::nullopt;
}

std::vector<std::pair<std::string, std::vector<DirectivePreset>>> DirectiveCatalogue::presets_by_category() const {
    std::vector<std::pair<std::string, std::vector<DirectivePreset>>> groups;
    for (DirectivePreset& preset : list_presets()) {
        // Groups keep the order in which each category first appears: the built-in language,
        // audience, format, epistemic, scope and ethics, then user categories such as custom.
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == preset.category; });
        // A new group is always appended at the end, and the returned iterator is the one the
        // preset is pushed onto.
        if (group == groups.end()) group = groups.insert(groups.end(), {preset.category, {}});
        group->second.push_back(std::move(preset));
    }
    return groups;
}

bool DirectiveCatalogue::is_user_preset(std::string_view id) const {
    // True only for ids found in the user file, including one that shares its id with a built-in.
    const auto presets = user_presets();
    return std::any_of(presets.begin(), presets.end(), [&](const DirectivePreset& p) { return p.id == id; });
}

DirectivePreset DirectiveCatalogue::save_user_preset(const json& body) const {
    // Nothing is written when the body fails the FIELDS check; the problem text becomes the
    // PresetValidationError message.
    if (auto problem = preset_entry_problem(body, FIELDS)) throw PresetValidationError(*problem);
    const DirectivePreset preset = from_entry(body);
    // Stored through directive_preset_json, so a saved entry always carries kind primary and a
    // category, custom when none was given.
    file_.upsert(directive_preset_json(preset));
    return preset;
}

// Only the user file is touched, so a built-in id is never removed here; the result is whatever
// file_.remove reports.
bool DirectiveCatalogue::delete_user_preset(std::string_view id) const { return file_.remove(id); }

void DirectiveCatalogue::validate_selection(const std::vector<std::string>& ids) const {
    // Duplicates collapse in the set, so sending lang_de twice is no conflict, and the set's
    // sorted order is the order in which ids appear in the error text.
    const std::set<std::string> distinct(ids.begin(), ids.end());
    const std::vector<DirectivePreset> known = list_presets();
    std::map<std::string_view, std::vector<std::string>> primaries;  // category -> ids, sorted
    for (const std::string& id : distinct) {
        const auto preset = std::find_if(known.begin(), known.end(), [&](const DirectivePreset& p) { return p.id == id; });
        // Unknown ids and addons are skipped; a user preset is always a primary, so it counts
        // whenever its category is one of the four.
        if (preset == known.end() || preset->kind == DirectiveKind::addon) continue;
        for (std::string_view category : ONE_PRIMARY_CATEGORIES)
            if (preset->category == category) primaries[category].push_back(id);
    }
    // Categories are checked in ONE_PRIMARY_CATEGORIES order, and the first with two or more
    // primaries throws. Example: [lang_en, lang_de, format_prose, format_bullets] fails on
    // language with "received: lang_de, lang_en", and the format clash goes unreported.
    for (std::string_view category : ONE_PRIMARY_CATEGORIES) {
        const auto it = primaries.find(category);
        if (it != primaries.end() && it->second.size() > 1)
            throw DirectiveSelectionError(fmt::format("Category '{}' accepts only one primary choice; received: {}",
                                                      category, text::join(it->second, ", ")));
    }
}

std::vector<std::string> DirectiveCatalogue::resolve(const std::vector<std::string>& ids,
                                                     const std::vector<std::string>& custom_texts) const {
    // Preset texts follow the order of ids, with duplicates kept and unknown ids dropped without
    // notice; no category check happens here. Custom texts are trimmed, blank ones dropped, and
    // all of them come after the preset texts.
    std::vector<std::string> texts;
    // The preset list is only built when there are ids to look up.
    if (!ids.empty()) {
        const std::vector<DirectivePreset> known = list_presets();
        for (const std::string& id : ids) {
            const auto preset = std::find_if(known.begin(), known.end(), [&](const DirectivePreset& p) { return p.id == id; });
            if (preset != known.end()) texts.push_back(preset->text);
        }
    }
    for (const std::string& custom : custom_texts)
        if (const std::string_view t = text::trim(custom); !t.empty()) texts.emplace_back(t);
    return texts;
}

std::optional<std::string> detect_session_language(const std::vector<std::string>& ids) {
    // The first language id in list order decides: [format_prose, lang_en, lang_de] gives English.
    // Only the three built-in ids are recognised, so a user preset in the language category yields
    // nothing.
    for (const std::string& id : ids) {
        if (id == "lang_de") return "German";
        if (id == "lang_en") return "English";
        if (id == "lang_bilingual") return "German (with English technical terms in parentheses)";
    }
    return std::nullopt;
}

std::vector<PanelMemberConfig> apply_directives_to_panel(std::vector<PanelMemberConfig> panel,
                                                          const std::vector<std::string>& texts) {
    // With no texts the panel comes back unchanged; with texts that are all blank, the heading
    // alone is still appended to every role.
    if (texts.empty()) return panel;
    std::string block(DIRECTIVE_BLOCK_HEADING);
    for (const std::string& raw : texts) {
        const std::string_view item = text::trim(raw);
        if (item.empty()) continue;
        // Each item opens a new line with "  - ", and every newline inside it is followed by four
        // spaces, so "a\nb" becomes "\n  - a\n    b".
        block += "\n  - ";
        // Continuation lines stay indented under their item.
        for (const char c : item) {
            block += c;
            if (c == '\n') block += "    ";
        }
    }
    for (PanelMemberConfig& member : panel)
        member.role = std::string(text::trim_right(member.role)) + "\n\n" + block;
    return panel;
}

}  // namespace qv
