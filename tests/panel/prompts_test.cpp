// Panel prompts: the fixed texts (compared with the hand-written golden file), the section layout,
// the user texts, the ASCII example objects, and the anti-hallucination clause.
#include "backend/panel/hallucination_guard.hpp"
#include "backend/panel/prompts.hpp"
#include "backend/panel/schemas.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::fixed_text;

PanelMemberConfig seat() {
    PanelMemberConfig s;
    s.name = "Strategist";
    s.model = "model-x";
    s.role = "\n  You weigh long-term strategy.  \n";
    return s;
}

Phase1PromptInput phase1_input() {
    return Phase1PromptInput{.topic = "Should we expand?",
                             .goal = "A decision",
                             .constraints = std::nullopt,
                             .document_text = "",
                             .moderator_rules = "  Be civil.\n",
                             .tools_available = false};
}

CritiquePromptInput critique_input() {
    return CritiquePromptInput{
        .topic = "T",
        .goal = "G",
        .moderator_rules = "Rules",
        .own_previous_position = "Mine",
        .other_positions = {{"Analyst", "01AAA", "Position A", std::nullopt},
                            {"Skeptic", "01BBB", "Position B", std::nullopt}},
        .previous_round_critiques = {},
        .round_num = 2,
        .dialogue_mode = "full",
        .injected_instructions = {},
        .tools_available = false};
}

SynthesisPromptInput synthesis_input() {
    return SynthesisPromptInput{.topic = "T",
                                .goal = "G",
                                .moderator_rules = "Rules",
                                .all_positions = {{"Analyst", "01AAA", "Position A", std::nullopt}},
                                .round_history = {{"Skeptic", "01CCC", "Turn", 1}},
                                .exit_reason = "consensus",
                                .dialogue_mode_history = {"full", "compact"},
                                .skipped_models = {}};
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The example object follows the contract lines after a blank line and is the first "{" block there.
json example_after(const std::string& system, const std::string& contract) {
    const std::size_t at = system.find(contract);
    EXPECT_NE(at, std::string::npos) << contract;
    const std::size_t open = system.find("\n\n{", at) + 2;
    std::size_t close = system.find("\n}", open);
    return parse_json(system.substr(open, close + 2 - open));
}

bool is_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- the anti-hallucination clause ---------------------------------------------------------------

TEST(HallucinationGuard, ClauseIsWordForWord) {
    EXPECT_EQ(HALLUCINATION_GUARD_CLAUSE, "\n" + fixed_text("hallucination_clause") + "\n");
}

TEST(HallucinationGuard, InjectStripsTrailingWhitespaceAndIsIdempotent) {
    const std::string once = inject_into_system("System text.  \n\n");
    EXPECT_EQ(once, "System text." + std::string(HALLUCINATION_GUARD_CLAUSE));
    EXPECT_EQ(inject_into_system(once), once);
    const std::string already = "Mentions ANTI-HALLUCINATION PROTOCOL already.  ";
    EXPECT_EQ(inject_into_system(already), already);
}

// ---- fixed fragments -----------------------------------------------------------------------------

TEST(ModeBlock, FixedTexts) {
    EXPECT_EQ(mode_block("compact"), fixed_text("mode_compact"));
    EXPECT_EQ(mode_block("stenographic"), fixed_text("mode_stenographic"));
    EXPECT_EQ(mode_block("full"), fixed_text("mode_full"));
    EXPECT_EQ(mode_block("telegraph"), fixed_text("mode_full"));
}

TEST(ToolsBlock, EmptyWithoutToolsAndGuideWithThem) {
    EXPECT_EQ(tools_block(false, "Phase 1"), "");
    const std::string guide = tools_block(true, "Phase 3 round 4");
    EXPECT_EQ(guide.rfind("\n\nTOOLS AVAILABLE (for Phase 3 round 4):\n`web_search(query, max_results)` — ", 0), 0u);
    for (const char* name : {"tools_pubmed_stop", "tools_failure", "tools_worst_failure", "tools_prefer",
                             "tools_heuristic", "tools_budget"}) {
        EXPECT_TRUE(contains(guide, fixed_text(name))) << name;
    }
    for (const char* tool : {"\n`pubmed_search(query, max_results)` — ", "\n`arxiv_search(query, max_results)` — ",
                             "\n`doc_retrieval(query, max_results)` — "}) {
        EXPECT_TRUE(contains(guide, tool)) << tool;
    }
    EXPECT_FALSE(contains(guide, "fetch_url"));
    EXPECT_TRUE(guide.ends_with("do NOT proceed as if the tool had succeeded."));
}

// ---- Phase 1 -------------------------------------------------------------------------------------

TEST(Phase1Prompt, SystemSectionsInOrder) {
    const auto p = build_phase1_prompt(seat(), phase1_input());
    const std::string expected_head =
        fixed_text("opening") + "\n\nYOUR ROLE:\nYou weigh long-term strategy.\n\n" +
        "MODERATOR RULES (binding for every phase of this discussion):\nBe civil.\n\n" +
        fixed_text("phase1_task") + "\n\n\n" + fixed_text("phase1_contract") + "\n\n{";
    EXPECT_EQ(p.system.substr(0, expected_head.size()), expected_head);
    std::size_t at = 0;
    for (const char* name : {"phase1_contract", "phase1_claim_rules", "phase1_questions_heading",
                             "phase1_questions_end"}) {
        const std::size_t found = p.system.find(fixed_text(name), at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
    EXPECT_TRUE(p.system.ends_with(fixed_text("phase1_questions_end")));
    EXPECT_TRUE(contains(p.system, "}\n\n" + fixed_text("phase1_claim_rules") + "\n\n" +
                                       fixed_text("phase1_questions_heading") + "\n• `uncertainties`"));
    EXPECT_TRUE(contains(p.system, "\n• `questions_for_user`"));
}

TEST(Phase1Prompt, ToolGuideFollowsTaskOnNextLine) {
    auto in = phase1_input();
    in.tools_available = true;
    const auto p = build_phase1_prompt(seat(), in);
    EXPECT_TRUE(contains(p.system, fixed_text("phase1_task") + "\n" + tools_block(true, "Phase 1") +
                                       "\n\n" + fixed_text("phase1_contract")));
}

struct Phase1UserCase {
    const char* name;
    std::optional<std::string> constraints;
    std::string documents;
    std::string expected;
};

class Phase1User : public testing::TestWithParam<Phase1UserCase> {};

TEST_P(Phase1User, Text) {
    auto in = phase1_input();
    in.constraints = GetParam().constraints;
    in.document_text = GetParam().documents;
    EXPECT_EQ(build_phase1_prompt(seat(), in).user, GetParam().expected);
}

const std::string NO_DOCS = "No documents were provided — rely on your own knowledge.";
const std::string PHASE1_END = "Produce your sealed Phase 1 position now as a single JSON object.";

INSTANTIATE_TEST_SUITE_P(
    Table, Phase1User,
    testing::Values(
        Phase1UserCase{"bare", std::nullopt, "",
                       "TOPIC: Should we expand?\n\nGOAL: A decision\n\n" + NO_DOCS + "\n\n" + PHASE1_END},
        Phase1UserCase{"empty_constraints_blank_documents", std::string(), " \n\t ",
                       "TOPIC: Should we expand?\n\nGOAL: A decision\n\n" + NO_DOCS + "\n\n" + PHASE1_END},
        Phase1UserCase{"constraints_and_documents", std::string("Budget 10k"), "Doc line 1\nDoc line 2",
                       "TOPIC: Should we expand?\n\nGOAL: A decision\n\nCONSTRAINTS: Budget 10k\n\n"
                       "DOCUMENTS PROVIDED:\n---\nDoc line 1\nDoc line 2\n---\n\n" + PHASE1_END}),
    [](const testing::TestParamInfo<Phase1UserCase>& info) { return std::string(info.param.name); });

// ---- critique ------------------------------------------------------------------------------------

TEST(CritiquePrompt, SystemSectionsInOrderWithoutTools) {
    const auto p = build_critique_prompt(seat(), critique_input());
    const std::string expected_head =
        fixed_text("opening") + "\n\nYOUR ROLE:\nYou weigh long-term strategy.\n\nMODERATOR RULES:\nRules\n\n" +
        fixed_text("critique_task_round_2") + "\n\n\n\n" + fixed_text("mode_full") + "\n\n" +
        fixed_text("critique_contract") + "\n\n{";
    EXPECT_EQ(p.system.substr(0, expected_head.size()), expected_head);
    EXPECT_TRUE(p.system.ends_with("}\n\n" + fixed_text("critique_closing")));
}

TEST(CritiquePrompt, ToolsModeAndInstructions) {
    auto in = critique_input();
    in.tools_available = true;
    in.dialogue_mode = "stenographic";
    in.injected_instructions = {"Focus on costs", "Be brief"};
    const auto p = build_critique_prompt(seat(), in);
    EXPECT_TRUE(contains(p.system, fixed_text("critique_task_round_2") + "\n\n" +
                                       tools_block(true, "Phase 3 round 2") + "\n\n" +
                                       fixed_text("mode_stenographic") + "\n\n" +
                                       fixed_text("critique_contract")));
    EXPECT_TRUE(p.system.ends_with(fixed_text("critique_closing") +
                                   "\n\nMODERATOR INSTRUCTIONS (apply immediately):\n"
                                   "  - Focus on costs\n  - Be brief"));
}

TEST(CritiquePrompt, UserTextRoundOne) {
    auto in = critique_input();
    in.round_num = 1;
    EXPECT_EQ(build_critique_prompt(seat(), in).user,
              "TOPIC: T\nGOAL: G\n\nYOUR PREVIOUS POSITION:\nMine\n\n"
              "OTHER PANEL MEMBERS' POSITIONS AND CRITIQUES:\n"
              "── Analyst (01AAA) ──\nPosition A\n\n── Skeptic (01BBB) ──\nPosition B\n\n"
              "PRIOR ROUND CRITIQUES:\n(no prior critique rounds yet — this is round 1)\n\n"
              "Produce your round-1 critique now as a single JSON object.");
}

TEST(CritiquePrompt, UserTextWithEarlierCritiques) {
    auto in = critique_input();
    in.previous_round_critiques = {{"Analyst", "01DDD", "Critique 1", 1},
                                   {"compressed_digest", "01EEE", "Digest", std::nullopt}};
    EXPECT_TRUE(contains(build_critique_prompt(seat(), in).user,
                         "PRIOR ROUND CRITIQUES:\n── Analyst round 1 (01DDD) ──\nCritique 1\n\n"
                         "── compressed_digest earlier rounds (01EEE) ──\nDigest\n\nProduce your round-2"));
}

// ---- synthesis -----------------------------------------------------------------------------------

TEST(SynthesisPrompt, SystemFixedTexts) {
    const auto p = build_synthesis_prompt(seat(), synthesis_input());
    EXPECT_EQ(p.system.rfind("You are Strategist.\n\nYOUR ROLE:\nYou weigh long-term strategy.\n\n" +
                                 fixed_text("synthesis_designation") + "\n\nPHASE 5 TASK — CONSENSUS SYNTHESIS:\n",
                             0),
              0u);
    std::size_t at = 0;
    for (const char* name : {"synthesis_full_language", "synthesis_emphasis", "synthesis_language",
                             "synthesis_exit_reasons", "synthesis_contract"}) {
        const std::size_t found = p.system.find(fixed_text(name), at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
    EXPECT_TRUE(contains(p.system, "\n\nMODERATOR RULES:\nRules\n\nOUTPUT CONTRACT:\n"));
    EXPECT_TRUE(p.system.ends_with("}"));
}

TEST(SynthesisPrompt, UserText) {
    EXPECT_EQ(build_synthesis_prompt(seat(), synthesis_input()).user,
              "TOPIC: T\nGOAL: G\n\nEXIT REASON: consensus\nSKIPPED MODELS: none\n"
              "DIALOGUE MODE HISTORY: full, compact\n\n"
              "ALL PHASE 1 POSITIONS:\n── Analyst (01AAA) ──\nPosition A\n\n"
              "ROUND-BY-ROUND DIALOGUE HISTORY:\n── ROUND 1 — Skeptic (01CCC) ──\nTurn\n\n"
              "Produce the final consensus synthesis now as a single JSON object.");
}

TEST(SynthesisPrompt, SkippedSeatsAndDigestEntry) {
    auto in = synthesis_input();
    in.skipped_models = {"A", "B"};
    in.round_history.insert(in.round_history.begin(), {"compressed_digest", "01ZZZ", "Digest", std::nullopt});
    const auto user = build_synthesis_prompt(seat(), in).user;
    EXPECT_TRUE(contains(user, "\nSKIPPED MODELS: A, B\n"));
    EXPECT_TRUE(contains(user, "HISTORY:\n── EARLIER ROUNDS — compressed_digest (01ZZZ) ──\nDigest\n\n── ROUND 1"));
}

// ---- example objects -----------------------------------------------------------------------------

TEST(ExampleObjects, AsciiTwoSpaceJsonWithKeysInOrder) {
    const auto p1 = build_phase1_prompt(seat(), phase1_input());
    const auto cr = build_critique_prompt(seat(), critique_input());
    auto in = synthesis_input();
    in.skipped_models = {"Skeptic"};
    in.exit_reason = "max_rounds";
    const auto syn = build_synthesis_prompt(seat(), in);

    const json e1 = example_after(p1.system, fixed_text("phase1_contract"));
    const json e3 = example_after(cr.system, fixed_text("critique_contract"));
    const json e5 = example_after(syn.system, fixed_text("synthesis_contract"));
    for (const json* e : {&e1, &e3, &e5}) {
        const std::string shown = e->dump(2, ' ', true);
        EXPECT_TRUE(is_ascii(shown));
    }
    EXPECT_TRUE(contains(p1.system, e1.dump(2, ' ', true)));
    EXPECT_TRUE(contains(cr.system, e3.dump(2, ' ', true)));
    EXPECT_TRUE(contains(syn.system, e5.dump(2, ' ', true)));
    EXPECT_TRUE(contains(cr.system, R"("@01HX\u2026c03")"));
    EXPECT_TRUE(contains(syn.system, R"(## \ud83c\udfaf Executive summary)"));

    std::vector<std::string> keys;
    for (const auto& [k, v] : e1.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"core_position", "key_claims", "uncertainties",
                                              "questions_for_user", "recommendation_draft"}));
    keys.clear();
    for (const auto& [k, v] : e3.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"point_of_agreement", "point_of_disagreement",
                                              "requested_clarification", "updated_position", "new_claims",
                                              "suggest_mode_change", "consensus_ready"}));
    EXPECT_EQ(e1["key_claims"][0]["confidence"], 0.85);
    EXPECT_EQ(e3["new_claims"][0]["confidence"], 0.75);
    EXPECT_EQ(e3["point_of_disagreement"][0]["evidence"], parse_json(R"([{"source": "<citation>"}])"));

    // The synthesis example carries the real audit facts and validates as a synthesis.
    EXPECT_EQ(e5["audit"]["skipped_models"], parse_json(R"(["Skeptic"])"));
    EXPECT_EQ(e5["audit"]["dialogue_mode_history"], parse_json(R"(["full", "compact"])"));
    EXPECT_EQ(e5["exit_reason"], "max_rounds");
    const auto synthesis = validate_record<Phase5Output>(e5);
    EXPECT_EQ(synthesis.exit_reason, ExitReason::max_rounds);
    EXPECT_TRUE(synthesis.recommendation.starts_with("## 🎯 Executive summary\n"));
}

TEST(PromptEntries, FromStoredMessages) {
    Message m;
    m.id = "01MSG";
    m.model_name = "Analyst";
    m.content_full = "Full text";
    m.round = 3;
    EXPECT_EQ(prompt_entry(m), (PromptEntry{"Analyst", "01MSG", "Full text", 3}));
    const std::vector<Message> list{m, m};
    EXPECT_EQ(prompt_entries(list).size(), 2u);
}

}  // namespace
}  // namespace qv
