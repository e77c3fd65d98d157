// Texts of the panel prompts. Sections are joined with one blank line; the fixed wording here is
// what the models are trained against in every debate, so change it deliberately.
#include "backend/panel/prompts.hpp"

#include "backend/util/text.hpp"
#include "backend/util/json.hpp"

#include <fmt/core.h>

#include <initializer_list>

namespace qv {
namespace {

constexpr std::string_view OPENING =
    "You are {} on a panel of three flagship models debating\n"
    "a topic to reach empirically-grounded consensus.";

constexpr std::string_view STATUS_CHOICES =
    "confirmed | reasonable_inference | speculation | insufficient_data";

// ---- small text helpers --------------------------------------------------------------------------

using text::join;

PromptPair trimmed(const std::string& system, const std::string& user) {
    return PromptPair{std::string(text::trim(system)), std::string(text::trim(user))};
}

// Example objects are shown as two-space JSON with every non-ASCII character escaped.
std::string example_text(const json& example) { return example.dump(2, ' ', true); }

// ---- rendering of other members' texts -----------------------------------------------------------

enum class EntryStyle { position, critique, history };

std::string entry_header(const PromptEntry& e, EntryStyle style) {
    switch (style) {
        case EntryStyle::position:
            return fmt::format("── {} ({}) ──", e.model_name, e.id);
        case EntryStyle::critique:
            if (e.round) return fmt::format("── {} round {} ({}) ──", e.model_name, *e.round, e.id);
            return fmt::format("── {} earlier rounds ({}) ──", e.model_name, e.id);
        case EntryStyle::history:
            if (e.round) return fmt::format("── ROUND {} — {} ({}) ──", *e.round, e.model_name, e.id);
            // The digest that stands in for compressed rounds carries no round number.
            return fmt::format("── EARLIER ROUNDS — {} ({}) ──", e.model_name, e.id);
    }
    return {};
}

std::string render_entries(const std::vector<PromptEntry>& entries, EntryStyle style) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += entry_header(entries[i], style);
        out += '\n';
        out += entries[i].content;
    }
    return out;
}

// ---- example answer objects ----------------------------------------------------------------------

json example_claim(std::string_view text, json evidence, double confidence) {
    json claim = json::object();
    claim["text"] = text;
    claim["evidence"] = json::array({std::move(evidence)});
    claim["speculation"] = false;
    claim["epistemic_status"] = STATUS_CHOICES;
    claim["confidence"] = confidence;
    return claim;
}

json source_only(std::string_view source) {
    json evidence = json::object();
    evidence["source"] = source;
    return evidence;
}

json phase1_example() {
    json evidence = source_only("<citation or URL>");
    evidence["note"] = "<optional clarifying note>";
    json out = json::object();
    out["core_position"] = "<one-paragraph summary of your position>";
    out["key_claims"] = json::array({example_claim("<specific claim>", std::move(evidence), 0.85)});
    out["uncertainties"] = json::array({"<thing you're unsure about>"});
    out["questions_for_user"] = json::array({"<question only the session owner can answer>"});
    out["recommendation_draft"] = "<your preliminary recommendation with confidence note>";
    return out;
}

json critique_example() {
    json out = json::object();
    out["point_of_agreement"] = json::array({"@01HX…c03", "@01HX…c07"});
    out["point_of_disagreement"] = json::array({example_claim(
        "<critique of a specific claim, cite by @msg_id.cNN>", source_only("<citation>"), 0.85)});
    out["requested_clarification"] = json::array({"@01HX…c02 — what is the confidence interval?"});
    out["updated_position"] = "<your current position after hearing the others>";
    out["new_claims"] =
        json::array({example_claim("<new claim>", source_only("<citation>"), 0.75)});
    out["suggest_mode_change"] = "none";
    out["consensus_ready"] = false;
    return out;
}

constexpr std::string_view RECOMMENDATION_TEMPLATE =
    "## 🎯 Executive summary\n"
    "<One paragraph that answers the user's question plainly.>\n"
    "\n"
    "## 🔑 Key points\n"
    "- **Point A** — short explanation.\n"
    "- **Point B** — short explanation.\n"
    "- **Point C** — short explanation.\n"
    "\n"
    "## 📐 Reasoning\n"
    "<First paragraph: how the panel got here.>\n"
    "\n"
    "<Second paragraph: the decisive evidence and trade-offs.>\n"
    "\n"
    "<Optional third paragraph.>\n"
    "\n"
    "## ✅ What to do next\n"
    "1. <First concrete action.>\n"
    "2. <Second concrete action.>\n"
    "3. <Third concrete action.>\n"
    "\n"
    "## ⚠️ Caveats\n"
    "- <Main risk or open issue.>\n"
    "- <Second caveat.>";

json synthesis_example(const SynthesisPromptInput& in) {
    json evidence = source_only("<citation>");
    evidence["note"] = "<what it supports>";
    json positions = json::object();
    positions["Claude"] = "...";
    positions["GPT"] = "...";
    json dissent = json::object();
    dissent["topic"] = "<where consensus was not reached>";
    dissent["positions"] = std::move(positions);
    json audit = json::object();
    audit["moderator_rules_followed"] = true;
    audit["skipped_models"] = in.skipped_models;
    audit["role_reassignments"] = json::array();
    audit["unresolved_claims"] = json::array();
    audit["dialogue_mode_history"] = in.dialogue_mode_history;

    json out = json::object();
    out["recommendation"] = RECOMMENDATION_TEMPLATE;
    out["confidence"] = 0.85;
    out["evidence_chain"] = json::array({std::move(evidence)});
    out["dissent"] = json::array({std::move(dissent)});
    out["open_questions"] = json::array({"<question that remains unresolved>"});
    out["audit"] = std::move(audit);
    out["exit_reason"] = in.exit_reason;
    return out;
}

// ---- fixed sections ------------------------------------------------------------------------------

constexpr std::string_view PHASE1_TASK =
    "PHASE 1 TASK — ISOLATED ANALYSIS:\n"
    "Right now you are thinking on your own. You have NOT seen any other model's output and\n"
    "you will not see them until you have sealed your own position. Produce your complete\n"
    "independent analysis now.";

constexpr std::string_view PHASE1_CONTRACT =
    "OUTPUT CONTRACT:\n"
    "You MUST respond with a single JSON object matching this shape — and nothing else outside\n"
    "the JSON (no prose before or after the object):";

constexpr std::string_view PHASE1_CLAIM_RULES =
    "Every factual claim must carry either a citation source in `evidence` or be marked\n"
    "`\"speculation\": true`. The `uncertainties` list is for things you are genuinely unsure\n"
    "about — use it. Produce as many `key_claims` as the topic requires — no artificial limit.";

constexpr std::string_view PHASE1_QUESTIONS =
    "IMPORTANT — `uncertainties` vs `questions_for_user`:\n"
    "• `uncertainties` are things YOU are unsure about that the panel could resolve through\n"
    "debate or research (conflicting evidence, open empirical questions, unclear mechanisms).\n"
    "• `questions_for_user` are things ONLY the session owner can answer: missing scope,\n"
    "ambiguous intent, unstated constraints, or domain-specific context. Examples: \"What budget\n"
    "range are you working with?\", \"Which geographic market is this for?\". Leave this list EMPTY if the\n"
    "topic and goal are sufficiently clear. Do NOT ask rhetorical or research questions here.";

constexpr std::string_view CRITIQUE_TASK =
    "PHASE 3 TASK — CRITICAL DIALOGUE (round {}):\n"
    "You have now seen the other panel members' Phase 1 positions and any earlier critiques.\n"
    "Your job in this turn is to critique, challenge, and update your own position. Cite\n"
    "other models' claims by their stable IDs using the `@<ulid>.cNN` format — never\n"
    "paraphrase another model's position.";

constexpr std::string_view CRITIQUE_CONTRACT =
    "OUTPUT CONTRACT:\n"
    "You MUST respond with a single JSON object matching this shape — and nothing else:";

constexpr std::string_view CRITIQUE_CLOSING =
    "If you believe a dialogue-mode change would improve efficiency, set `suggest_mode_change`\n"
    "to one of `\"full\"`, `\"compact\"`, or `\"stenographic\"`. If you believe the panel has\n"
    "reached consensus and the debate can end, set `consensus_ready` to `true`.";

constexpr std::string_view SYNTHESIS_DESIGNATION =
    "You have been designated as the synthesiser for the final consensus output of this\n"
    "three-model panel debate.";

constexpr std::string_view SYNTHESIS_TASK =
    "PHASE 5 TASK — CONSENSUS SYNTHESIS:\n"
    "Your output is the panel's collective answer to the user: the one text they read first,\n"
    "standing on its own and reflecting the whole debate. Phase 5 output is\n"
    "ALWAYS in full, correct, grammatically complete language. Compact or telegraphic prose\n"
    "is strictly forbidden in this phase — use full sentences.";

constexpr std::string_view SYNTHESIS_EMPHASIS =
    "THE `recommendation` FIELD IS THE MOST IMPORTANT PART OF YOUR OUTPUT. IT MUST BE\n"
    "RENDERED AS STRUCTURED MARKDOWN, NOT AS A SINGLE WALL OF TEXT.";

constexpr std::string_view SYNTHESIS_FORMATTING =
    "`recommendation` FORMATTING REQUIREMENTS (mandatory):\n"
    "- Use second-level Markdown headings (`##`) for named sections. Start with an executive\n"
    "summary, then key points, reasoning, concrete next-step actions and caveats.\n"
    "- Prefix every heading with one fitting emoji. Suggested set:\n"
    "  🎯 executive summary / decision\n"
    "  🔑 key points / findings\n"
    "  📐 reasoning / how we got here\n"
    "  📊 numbers / trade-offs (when quantitative)\n"
    "  ✅ what to do next / action items\n"
    "  ⚠️ caveats / risks / open issues\n"
    "Use additional emojis where they add meaning; never overload.\n"
    "- Use bullet lists (`-`) and numbered lists (`1.`) wherever the content is a list.\n"
    "- Use **bold** for the most important terms (2-6 per section max).\n"
    "- Leave a blank line between sections.\n"
    "- Put real URLs or citations inline; the renderer turns http(s):// addresses into links.\n"
    "- Write in the session's working language (match the language used by\n"
    "the panel members in the debate history).\n"
    "- Keep every bullet to one sentence, at most two.";

constexpr std::string_view SYNTHESIS_REMEMBER =
    "REMEMBER: the user must be able to read and scan this answer quickly. The headline and the\n"
    "key points carry the answer; the reasoning section is there for readers who want depth.";

constexpr std::string_view SYNTHESIS_OTHER =
    "OTHER REQUIREMENTS:\n"
    "- One clear recommendation with a numeric `confidence` (0.0-1.0).\n"
    "- An `evidence_chain` citing the strongest sources that came up in the debate.\n"
    "- Every dissenting position that did not fold into consensus goes into `dissent`:\n"
    "dissent is to be preserved, not erased.\n"
    "- Unresolved questions go into `open_questions`.\n"
    "- An `audit` block: whether the moderator rules were followed, skipped models, the\n"
    "dialogue-mode history, role reassignments and unresolved claims.\n"
    "- Set `exit_reason` to one of: consensus | max_rounds | stall | autonomous | user.";

constexpr std::string_view SYNTHESIS_CONTRACT =
    "OUTPUT CONTRACT:\n"
    "You MUST respond with a single JSON object matching this shape — and nothing else.\n"
    "The `recommendation` string contains literal `\\n` characters (escaped line breaks) so that\n"
    "the Markdown lines survive inside the JSON string.";

constexpr std::string_view TOOL_GUIDE =
    "`web_search(query, max_results)` — the DEFAULT search tool for most topics: current events,\n"
    "news, regulations, care guides, industry data, product information, anything that is not\n"
    "specifically in PubMed or arXiv.\n"
    "`pubmed_search(query, max_results)` — peer-reviewed biomedical literature (returns PMID,\n"
    "authors, journal, year, abstract and DOI). Use ONLY for human-medicine, pharmacology,\n"
    "clinical or academic veterinary-science claims; NOT for animal husbandry, pet care, hobby\n"
    "topics or thinly covered species. If your first 1-2 PubMed queries\n"
    "return zero results, STOP calling PubMed and switch to web_search.\n"
    "`arxiv_search(query, max_results)` — preprints for physics, mathematics, computer science,\n"
    "AI/ML and quantitative biology. If your first 1-2 arXiv queries\n"
    "return zero results, STOP calling arXiv and switch to web_search.\n"
    "`doc_retrieval(query, max_results)` — the documents the user uploaded for this session.\n"
    "\n"
    "TOOL-SELECTION HEURISTIC:\n"
    "- Default → web_search\n"
    "- Human medicine, pharmacology, clinical → pubmed_search, then web_search\n"
    "- Physics, mathematics, CS, AI/ML preprints → arxiv_search, then web_search\n"
    "- General animal care, hobbies, trades → web_search only\n"
    "- The user's uploaded documents → doc_retrieval\n"
    "\n"
    "BUDGET RULE: the number of tool iterations per turn is limited. After one or two empty\n"
    "results from pubmed_search or arxiv_search, switch to web_search for the rest of the turn.\n"
    "\n"
    "PREFER TOOL-GROUNDED ANSWERS OVER PARAMETRIC RECALL for any claim that:\n"
    "- depends on recent events,\n"
    "- involves specific numbers, dates or study citations, or\n"
    "- can be checked against the uploaded documents.\n"
    "\n"
    "INVENTING A CITATION IS THE WORST FAILURE MODE. If all search tools return nothing, mark the\n"
    "claim `epistemic_status: speculation` or `insufficient_data` instead of fabricating a\n"
    "source. Tool failure returns\n"
    "an error object — react to it, do NOT proceed as if the tool had succeeded.";

constexpr std::string_view MODE_COMPACT =
    "DIALOGUE MODE — COMPACT: You may drop politeness, transition sentences, and\n"
    "non-essential grammatical cushion. Clarity and logical precision remain required.\n"
    "Do not omit evidence or reasoning. Structured JSON fields MUST still be well-formed.";

constexpr std::string_view MODE_STENOGRAPHIC =
    "DIALOGUE MODE — STENOGRAPHIC: Bullet-style, telegraphic phrasing is allowed in\n"
    "free-form text fields. Grammar may be imperfect if meaning is unambiguous.\n"
    "Every claim still needs evidence or a [speculation] marker. Structured JSON\n"
    "fields MUST still be well-formed.";

constexpr std::string_view MODE_FULL =
    "DIALOGUE MODE — FULL: Use complete grammatical sentences. Politeness is optional\n"
    "but clarity is required.";

std::string opening(const PanelMemberConfig& seat) { return fmt::format(OPENING, seat.name); }

std::string role_section(const PanelMemberConfig& seat) {
    return fmt::format("YOUR ROLE:\n{}", text::trim(seat.role));
}

}  // namespace

PromptEntry prompt_entry(const Message& message) {
    return PromptEntry{message.model_name, message.id, message.content_full, message.round};
}

std::vector<PromptEntry> prompt_entries(std::span<const Message> messages) {
    std::vector<PromptEntry> out;
    out.reserve(messages.size());
    for (const auto& m : messages) out.push_back(prompt_entry(m));
    return out;
}

std::string tools_block(bool tools_available, std::string_view phase) {
    if (!tools_available) return {};
    return fmt::format("\n\nTOOLS AVAILABLE (for {}):\n{}", phase, TOOL_GUIDE);
}

std::string mode_block(std::string_view dialogue_mode) {
    if (dialogue_mode == "compact") return std::string(MODE_COMPACT);
    if (dialogue_mode == "stenographic") return std::string(MODE_STENOGRAPHIC);
    return std::string(MODE_FULL);
}

PromptPair build_phase1_prompt(const PanelMemberConfig& seat, const Phase1PromptInput& in) {
    // The tool guide follows the task lines on the next line and brings its own blank lines.
    const std::string task = fmt::format("{}\n{}", PHASE1_TASK, tools_block(in.tools_available, "Phase 1"));
    const std::string contract = fmt::format("{}\n\n{}", PHASE1_CONTRACT, example_text(phase1_example()));
    const std::string system = join(
        {opening(seat), role_section(seat),
         fmt::format("MODERATOR RULES (binding for every phase of this discussion):\n{}",
                     text::trim(in.moderator_rules)),
         task, contract, PHASE1_CLAIM_RULES, PHASE1_QUESTIONS},
        "\n\n");

    std::string user = fmt::format("TOPIC: {}\n\nGOAL: {}", in.topic, in.goal);
    if (in.constraints && !in.constraints->empty()) {
        user += fmt::format("\n\nCONSTRAINTS: {}", *in.constraints);
    }
    if (!text::trim(in.document_text).empty()) {
        user += fmt::format("\n\nDOCUMENTS PROVIDED:\n---\n{}\n---", in.document_text);
    } else {
        user += "\n\nNo documents were provided — rely on your own knowledge.";
    }
    user += "\n\nProduce your sealed Phase 1 position now as a single JSON object.";
    return trimmed(system, user);
}

PromptPair build_critique_prompt(const PanelMemberConfig& seat, const CritiquePromptInput& in) {
    std::string closing(CRITIQUE_CLOSING);
    if (!in.injected_instructions.empty()) {
        closing += "\n\nMODERATOR INSTRUCTIONS (apply immediately):";
        for (const auto& instruction : in.injected_instructions) closing += "\n  - " + instruction;
    }
    const std::string system = join(
        {opening(seat), role_section(seat),
         fmt::format("MODERATOR RULES:\n{}", text::trim(in.moderator_rules)),
         fmt::format(CRITIQUE_TASK, in.round_num),
         tools_block(in.tools_available, fmt::format("Phase 3 round {}", in.round_num)),
         mode_block(in.dialogue_mode),
         fmt::format("{}\n\n{}", CRITIQUE_CONTRACT, example_text(critique_example())), closing},
        "\n\n");

    const std::string critiques =
        in.previous_round_critiques.empty()
            ? std::string("(no prior critique rounds yet — this is round 1)")
            : render_entries(in.previous_round_critiques, EntryStyle::critique);
    const std::string user = fmt::format(
        "TOPIC: {}\nGOAL: {}\n\nYOUR PREVIOUS POSITION:\n{}\n\n"
        "OTHER PANEL MEMBERS' POSITIONS AND CRITIQUES:\n{}\n\nPRIOR ROUND CRITIQUES:\n{}\n\n"
        "Produce your round-{} critique now as a single JSON object.",
        in.topic, in.goal, in.own_previous_position,
        render_entries(in.other_positions, EntryStyle::position), critiques, in.round_num);
    return trimmed(system, user);
}

PromptPair build_synthesis_prompt(const PanelMemberConfig& seat, const SynthesisPromptInput& in) {
    const std::string system = join(
        {fmt::format("You are {}.", seat.name), role_section(seat), SYNTHESIS_DESIGNATION,
         SYNTHESIS_TASK, SYNTHESIS_EMPHASIS, SYNTHESIS_FORMATTING, SYNTHESIS_REMEMBER,
         SYNTHESIS_OTHER, fmt::format("MODERATOR RULES:\n{}", text::trim(in.moderator_rules)),
         fmt::format("{}\n\n{}", SYNTHESIS_CONTRACT, example_text(synthesis_example(in)))},
        "\n\n");

    const std::string skipped =
        in.skipped_models.empty() ? std::string("none") : join(in.skipped_models, ", ");
    const std::string user = fmt::format(
        "TOPIC: {}\nGOAL: {}\n\nEXIT REASON: {}\nSKIPPED MODELS: {}\nDIALOGUE MODE HISTORY: {}\n\n"
        "ALL PHASE 1 POSITIONS:\n{}\n\nROUND-BY-ROUND DIALOGUE HISTORY:\n{}\n\n"
        "Produce the final consensus synthesis now as a single JSON object.",
        in.topic, in.goal, in.exit_reason, skipped, join(in.dialogue_mode_history, ", "),
        render_entries(in.all_positions, EntryStyle::position),
        render_entries(in.round_history, EntryStyle::history));
    return trimmed(system, user);
}

}  // namespace qv
