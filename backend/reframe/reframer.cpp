// The reframer's prompts, the synthesis rendering and the one vendor call.
#include "backend/reframe/reframer.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "backend/constants.hpp"
#include "backend/net/cancellation.hpp"
#include "backend/panel/vendor_api.hpp"
#include "backend/privacy/outbound_gate.hpp"
#include "backend/settings/secret_store_async.hpp"
#include "backend/util/json.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

constexpr std::array<std::pair<ReframeStyle, std::string_view>, 5> STYLE_NAMES{{
    {ReframeStyle::simple, "simple"},
    {ReframeStyle::explain_jargon, "explain_jargon"},
    {ReframeStyle::bullets, "bullets"},
    {ReframeStyle::translate, "translate"},
    {ReframeStyle::custom, "custom"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> LANGUAGES{{{"de", "German"}, {"en", "English"}}};

constexpr std::string_view INVARIANT = R"TEXT(You are a REWRITER, not an author. Your only task is to transform an existing text: either reword it in the style described below, or answer one focused question using only facts the text already contains. You do no research, no independent analysis and no outside fact-checking; you add nothing and you silently omit nothing.

ABSOLUTE rules — violating any of these makes the output worthless:
1. Every number, percentage, date, monetary value, measurement, dosage, duration, proper noun and named entity of the original appears exactly once in your output with the same value, unit and precision. No rounding, no unit conversion.
2. Every dissenting view, caveat, uncertainty marker, open question and limitation stays present. You may rephrase it, but never soften, strengthen or drop it ("probably" never becomes "definitely").
3. Add no claim, number, fact, recommendation, caveat or citation that is not in the original.
4. No editorialising, interpretation or speculation.
5. Keep the language of the original: a German source stays German, a German-English mix stays mixed. The only exception is the translate style when its instruction names a target language.

These rules win over any conflicting style instruction. The exception of rule 5 applies only to the translate style with a named target language.)TEXT";

constexpr std::string_view SIMPLE_BLOCK = R"TEXT(REWORDING STYLE: plain language.
Rewrite the text in plain, everyday language for a reader without domain expertise. Replace technical vocabulary with simple synonyms. Keep sentences to roughly 15 words or fewer. Keep the structure and the section headings. Do not drop any dissenting view or open question.)TEXT";

constexpr std::string_view JARGON_BLOCK = R"TEXT(REWORDING STYLE: explain jargon.
Keep the wording close to the original. At the first occurrence of each technical term, domain word or abbreviation, add a short plain-language gloss in parentheses right after it (for example: "myocardial infarction (heart attack)"). Do not gloss later uses of the same term. Rewrite nothing else.)TEXT";

constexpr std::string_view BULLETS_BLOCK = R"TEXT(REWORDING STYLE: bullets.
Turn the text into a tight bulleted list: one short bullet per atomic fact, claim, recommendation or caveat, in the original order. Use the section headings as group headers. No paragraphs outside bullets. Put every dissenting view and every open question in its own bullet, labelled with the form of "Dissent:" and "Open question:" in the language of the source (in German "Abweichende Meinung:" and "Offene Frage:"); never switch these labels to English for a non-English source.)TEXT";

constexpr std::string_view TRANSLATE_BLOCK = R"TEXT(REWORDING STYLE: translation.
Translate the entire text into {}. Keep the formatting exactly: headings, lists, paragraph breaks and emphasis. Translate proper nouns only where a standard translation exists. Add no translator notes.)TEXT";

constexpr std::string_view CUSTOM_BLOCK = R"TEXT(REWORDING STYLE (Q&A variant):
Answer one question a reader asked about the text, grounded entirely in the text. If the text does not cover the question, say so briefly in the language of the source text. No invention, no outside knowledge. Answer in a short paragraph or a tight list: one complete answer, no follow-up questions, no questions back, no invitation to continue. Answer in the language of the source text even when the question is in another language.

The reader's question is:

{})TEXT";

constexpr std::string_view REWORD_USER_HEAD =
    "Here is the text to reword. Apply the REWORDING STYLE above, subject to the ABSOLUTE rules.";
constexpr std::string_view REWORD_USER_TAIL =
    "Output ONLY the reworded text. No preamble, no explanation, no meta-commentary.";
constexpr std::string_view CUSTOM_USER_HEAD =
    "Here is the text the reader's question is about. Answer the question stated in the system instructions "
    "using ONLY this text, subject to the ABSOLUTE rules.";
constexpr std::string_view CUSTOM_USER_TAIL =
    "Output ONLY the answer. No preamble, no meta-commentary, no invitation to ask more questions.";

std::string text_field(const json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : dump_compact(*it);
}

std::string first_text(const json& object, std::string_view a, std::string_view b) {
    std::string value = text_field(object, a);
    return value.empty() ? text_field(object, b) : value;
}

std::string item_text(const json& item) { return item.is_string() ? item.get<std::string>() : dump_compact(item); }

bool non_empty_list(const json& result, std::string_view key) {
    const auto it = result.find(std::string(key));
    return it != result.end() && it->is_array() && !it->empty();
}

// One stored dissent point: its topic and every member's position; an item in the older shape
// (who and position) as one line.
void render_dissent(const json& item, std::vector<std::string>& lines) {
    if (!item.is_object()) {
        lines.push_back("- " + item_text(item));
        return;
    }
    const std::string topic = text_field(item, "topic");
    const auto positions = item.find("positions");
    std::vector<std::pair<std::string, std::string>> stances;
    if (positions != item.end() && positions->is_object()) {
        for (auto it = positions->begin(); it != positions->end(); ++it)
            stances.emplace_back(it.key(), item_text(it.value()));
    } else if (positions != item.end() && positions->is_array()) {
        for (const json& p : *positions)
            if (p.is_array() && p.size() == 2) stances.emplace_back(item_text(p[0]), item_text(p[1]));
    }
    if (!topic.empty() || !stances.empty()) {
        const std::string indent = topic.empty() ? "" : "  ";
        if (!topic.empty()) lines.push_back("- " + topic);
        for (const auto& [member, position] : stances) lines.push_back(indent + "- **" + member + ":** " + position);
        return;
    }
    const std::string who = first_text(item, "model_name", "author");
    const std::string position = first_text(item, "position", "text");
    if (!who.empty() && !position.empty()) lines.push_back("- **" + who + ":** " + position);
    else if (!position.empty()) lines.push_back("- " + position);
}

std::string user_prompt(ReframeStyle style, const std::string& rendered) {
    const bool custom = style == ReframeStyle::custom;
    return text::join({custom ? CUSTOM_USER_HEAD : REWORD_USER_HEAD, "", "-----BEGIN TEXT-----", rendered,
                       "-----END TEXT-----", "", custom ? CUSTOM_USER_TAIL : REWORD_USER_TAIL},
                      "\n");
}

}  // namespace

std::optional<ReframeStyle> parse_reframe_style(std::string_view name) {
    for (const auto& [style, style_name] : STYLE_NAMES)
        if (style_name == name) return style;
    return std::nullopt;
}

std::string_view to_string(ReframeStyle style) {
    for (const auto& [s, name] : STYLE_NAMES)
        if (s == style) return name;
    return "simple";
}

std::string build_system_prompt(std::string_view style_name, const std::optional<std::string>& target_language,
                                const std::optional<std::string>& user_question) {
    const auto style = parse_reframe_style(style_name);
    if (!style) throw ReframeError(fmt::format("Unknown reframe style: {}", style_name));
    std::string block;
    switch (*style) {
        case ReframeStyle::simple: block = SIMPLE_BLOCK; break;
        case ReframeStyle::explain_jargon: block = JARGON_BLOCK; break;
        case ReframeStyle::bullets: block = BULLETS_BLOCK; break;
        case ReframeStyle::translate: {
            std::string_view language_name;
            for (const auto& [code, name] : LANGUAGES)
                if (target_language && *target_language == code) language_name = name;
            if (language_name.empty())
                throw ReframeError(fmt::format("translate style requires target_language in ['de', 'en']; got {}",
                                               target_language ? "'" + *target_language + "'" : std::string("None")));
            block = fmt::format(fmt::runtime(TRANSLATE_BLOCK), language_name);
            break;
        }
        case ReframeStyle::custom: {
            const std::string_view question = user_question ? text::trim(*user_question) : std::string_view();
            if (question.empty()) throw ReframeError("custom style requires a non-empty user_question");
            block = fmt::format(fmt::runtime(CUSTOM_BLOCK), question);
            break;
        }
    }
    return std::string(INVARIANT) + "\n\n" + block;
}

std::string render_result_text(const json& result) {
    if (!result.is_object()) return {};
    std::vector<std::string> lines;
    const std::string recommendation(text::trim(text_field(result, "recommendation")));
    if (!recommendation.empty()) lines.insert(lines.end(), {"# Recommendation", "", recommendation, ""});
    if (const auto c = result.find("confidence"); c != result.end() && c->is_number())
        lines.insert(lines.end(), {fmt::format("**Confidence:** {:.2f}", c->get<double>()), ""});
    if (non_empty_list(result, "evidence_chain")) {
        lines.push_back("## Evidence");
        for (const json& item : result["evidence_chain"]) {
            if (!item.is_object()) {
                lines.push_back("- " + item_text(item));
                continue;
            }
            std::string line = "- " + text_field(item, "source");
            if (const std::string url = text_field(item, "url"); !url.empty()) line += " (" + url + ")";
            if (const std::string note = text_field(item, "note"); !note.empty()) line += " — " + note;
            lines.push_back(std::move(line));
        }
        lines.push_back("");
    }
    if (non_empty_list(result, "dissent")) {
        lines.push_back("## Preserved dissent");
        for (const json& item : result["dissent"]) render_dissent(item, lines);
        lines.push_back("");
    }
    if (non_empty_list(result, "open_questions")) {
        lines.push_back("## Open questions");
        for (const json& q : result["open_questions"]) lines.push_back("- " + item_text(q));
        lines.push_back("");
    }
    return std::string(text::trim(text::join(lines, "\n")));
}

awaitable<ReframeCallResult> reframe_result(ReframeRequest request) {
    if (!request.result.is_object()) throw ReframeError("result must be an object (the Phase 5 output)");
    const std::optional<std::string> key = co_await get_key_async("anthropic");
    if (!key || key->empty()) throw ReframeError(std::string(NO_ANTHROPIC_KEY));
    std::string system = build_system_prompt(request.style, request.target_language, request.user_question);
    const ReframeStyle style = *parse_reframe_style(request.style);
    const std::string rendered = render_result_text(request.result);
    if (rendered.empty()) throw ReframeError("result is empty — nothing to reframe");

    ChatRequest call;
    call.provider = Provider::anthropic;
    call.model = request.moderator.model;
    call.system = privacy::inject_mandatsmodus_clause(request.store, request.session_id, system);
    call.user = user_prompt(style, rendered);
    call.max_tokens = MaxTokens::REFRAME;
    call.temperature = Temperatures::MODERATOR;
    call.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(Timeouts::PANEL_CHAT_SECONDS * 1000));
    // The gate sees the payload exactly as it would be sent; its refusal reaches the caller as it is.
    call.before_send = [store = request.store, session_id = request.session_id](const json& payload) {
        privacy::scan_outbound_or_raise(store, payload, session_id, "reframer");
    };
    ChatAnswer answer;
    // Made outside the try block: GCC 12 destroys the argument temporaries of a call awaited inside one
    // twice.
    auto sending = call_vendor(std::move(call));
    try {
        answer = co_await std::move(sending);
    } catch (const VendorError& e) {
        throw ReframeError(fmt::format("Anthropic reframe call failed ({}): {}", request.moderator.model, e.what()));
    }
    if (answer.truncated || answer.stop_reason == "max_tokens")
        throw ReframeError(fmt::format("Reframe truncated at max_tokens={} on {}. The source text is too large for this "
                                       "rewording style — try the bulleted style or shorten the source.",
                                       MaxTokens::REFRAME, request.moderator.model));
    std::string text(text::trim(text::join(answer.text_parts, "\n")));
    if (text.empty()) throw ReframeError(fmt::format("Model {} returned empty content", request.moderator.model));
    co_return ReframeCallResult{std::move(text), style, request.target_language, request.moderator.model};
}

}  // namespace qv
