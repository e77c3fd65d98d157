// The executive report: bands, headline and next action, dissent and caveats, the payload's key
// order and the Markdown rendering of a small fixture, and the defaults for missing inputs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/insights/executive_report.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

using namespace std::chrono;

const system_clock::time_point FIXED_NOW = sys_days{year{2026} / 3 / 1} + hours{9} + minutes{30} + microseconds{250};

json result_with(json output, std::string exit_reason = "consensus") {
    return json{{"output", std::move(output)}, {"exit_reason", std::move(exit_reason)}};
}

json snapshot(double composite, int round) { return json{{"round", round}, {"score", {{"composite", composite}}}}; }

json report(const json& output, const std::vector<json>& snapshots, const json& session = {{"title", "T"}}) {
    return generate_executive_report("S1", "main", session, result_with(output), snapshots, FIXED_NOW);
}

const std::string DISSENT_CAVEAT =
    "Consensus score is in the dissent band — the panel did NOT find common ground. Use the dissent section carefully.";
const std::string USER_CAVEAT =
    "Session was stopped by the user; synthesis may be based on fewer rounds than the default.";

TEST(ExecutiveReport, BandsAtTheirEdges) {
    struct Case {
        double composite;
        const char* band;
        const char* label;
        std::int64_t pct;
    };
    for (const Case& c : {Case{0.9, "strong", "Strong consensus", 90}, Case{0.8999, "solid", "Solid consensus", 90},
                          Case{0.8, "solid", "Solid consensus", 80},
                          Case{0.65, "majority", "Majority with reservations", 65}, Case{0.5, "split", "Split", 50},
                          Case{0.4999, "dissent", "Dissent", 50}, Case{0.125, "dissent", "Dissent", 12}}) {
        SCOPED_TRACE(c.composite);
        const json r = report(json::object(), {snapshot(0.1, 1), snapshot(c.composite, 4)});
        EXPECT_EQ(r["consensus_band"], c.band);
        EXPECT_EQ(r["consensus_band_label"], c.label);
        EXPECT_EQ(r["consensus_pct"], c.pct);
        EXPECT_EQ(r["rounds_completed"], 4);
        const bool dissent_caveat =
            std::find(r["caveats"].begin(), r["caveats"].end(), json(DISSENT_CAVEAT)) != r["caveats"].end();
        EXPECT_EQ(dissent_caveat, c.composite < 0.5);
    }
}

TEST(ExecutiveReport, HeadlineAndNextAction) {
    const std::string long_text(300, 'a');
    struct Case {
        std::string recommendation;
        std::string headline;
        std::string next_action;
    };
    for (const Case& c : {
             Case{"Use plan B. Then review in Q3.", "Use plan B.", "Then review in Q3"},
             Case{"Use plan B.", "Use plan B.", "Use plan B"},
             Case{"Use plan B", "Use plan B", ""},
             Case{"Version 2.5 is better", "Version 2.5 is better", "5 is better"},
             Case{"  Go now!\tThen what? Rest  ", "Go now!", "Rest"},
             Case{"Über alles? Ja.", "Über alles?", "Ja"},
             Case{long_text, std::string(219, 'a') + "…", long_text},
             Case{"", "T — no recommendation produced.", ""},
         }) {
        SCOPED_TRACE(c.recommendation);
        const json r = report({{"recommendation", c.recommendation}}, {});
        EXPECT_EQ(r["headline"], c.headline);
        EXPECT_EQ(r["recommended_next_action"], c.next_action);
    }
    // The cut counts characters, not bytes.
    std::string text;
    for (int i = 0; i < 300; ++i) text += "ä";
    std::string expected;
    for (int i = 0; i < 219; ++i) expected += "ä";
    EXPECT_EQ(report({{"recommendation", text}}, {})["headline"], expected + "…");
}

TEST(ExecutiveReport, DissentLooksAtTheFirstThreeEntriesOnly) {
    const json output = {{"dissent", json::array({{{"topic", "Cost"}, {"positions", {{"A", "high"}, {"B", "low"}}}},
                                                  {{"topic", ""}, {"positions", {{"A", "x"}}}},
                                                  {{"topic", "Risk"}, {"positions", {{"C", "acceptable"}}}},
                                                  {{"topic", "Never"}, {"positions", {{"D", "seen"}}}}})}};
    const json r = report(output, {snapshot(0.7, 2)});
    ASSERT_EQ(r["dissent_summary"].size(), 2u);
    EXPECT_EQ(r["dissent_summary"][0]["topic"], "Cost");
    EXPECT_EQ(r["dissent_summary"][0]["positions"].dump(), R"({"A":"high","B":"low"})");
    EXPECT_EQ(r["dissent_summary"][1]["topic"], "Risk");
}

TEST(ExecutiveReport, CaveatsInOrder) {
    const json output = {{"audit", {{"unresolved_claims", {"u1", "u2", "u3", "u4", "u5", "u6"}}}}};
    json r = generate_executive_report("S", "main", json::object(), result_with(output, "user"), {snapshot(0.3, 3)},
                                       FIXED_NOW);
    EXPECT_EQ(r["caveats"], json({"u1", "u2", "u3", "u4", "u5", USER_CAVEAT, DISSENT_CAVEAT}));

    r = generate_executive_report("S", "main", json::object(), result_with(json::object(), "max_rounds"),
                                  {snapshot(0.85, 12)}, FIXED_NOW);
    EXPECT_EQ(r["caveats"], json({"Panel hit the hard round cap — treat the score as a floor, not a ceiling."}));
    // The output's own exit reason wins over the result's.
    r = generate_executive_report("S", "main", json::object(), result_with({{"exit_reason", "stall"}}, "max_rounds"),
                                  {snapshot(0.85, 12)}, FIXED_NOW);
    EXPECT_EQ(r["exit_reason"], "stall");
    EXPECT_TRUE(r["caveats"].empty());
}

TEST(ExecutiveReport, ScoresThatMeasureNoAgreementAreCaveated) {
    const json similarity = json::array({{{"model_a", "A"}, {"model_b", "B"}, {"cosine", 0.9}}});
    const json judged = json::array({{{"model_a", "A"}, {"model_b", "B"}, {"claim_a", "x"}, {"claim_b", "y"},
                                      {"label", "entail"}, {"confidence", 0.9}}});
    auto stored = [](double composite, json similarities, json nli, bool unavailable) {
        return json{{"round", 3},
                    {"score",
                     {{"composite", composite},
                      {"mean_cosine", 1.0},
                      {"contradiction_rate", 0.0},
                      {"pairwise_similarities", std::move(similarities)},
                      {"pairwise_nli", std::move(nli)},
                      {"nli_unavailable", unavailable}}}};
    };
    struct Case {
        const char* name;
        json last;
        const char* caveat_piece;  // "" when no such caveat is due
    };
    const std::vector<Case> cases{
        {"one_seat", stored(1.0, json::array(), json::array(), false), "Only one panel member took part"},
        {"no_judge", stored(0.95, similarity, judged, true), "contradiction judge was unavailable"},
        {"no_claims", stored(0.9, similarity, json::array(), false), "no comparable claims"},
        {"judged", stored(0.95, similarity, judged, false), ""},
        {"legacy_form", snapshot(0.95, 3), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier unmeasured round does not matter: the report's score is the last one.
        const json r = generate_executive_report("S", "main", json::object(), result_with(json::object(), "max_rounds"),
                                                 {stored(1.0, json::array(), json::array(), false), c.last}, FIXED_NOW);
        ASSERT_EQ(r["caveats"].size(), std::string_view(c.caveat_piece).empty() ? 1u : 2u);
        EXPECT_EQ(r["caveats"][0], "Panel hit the hard round cap — treat the score as a floor, not a ceiling.");
        if (std::string_view(c.caveat_piece).empty()) continue;
        EXPECT_NE(r["caveats"][1].get<std::string>().find(c.caveat_piece), std::string::npos);
        EXPECT_NE(r["markdown"].get<std::string>().find("- ⚠️ " + r["caveats"][1].get<std::string>()),
                  std::string::npos);
    }
}

TEST(ExecutiveReport, FindingsRankedByStatusAndCutToFive) {
    const json output = {{"evidence_chain", json::array({
                                                {{"claim", "s1"}, {"epistemic_status", "speculative"}},
                                                {{"text", "r1"}, {"epistemic_status", "reasonable"}},
                                                {{"claim", "c1"}, {"epistemic_status", "confirmed"}},
                                                {{"claim", "x1"}, {"epistemic_status", "insufficient_data"}},
                                                {{"source", "only a source"}, {"epistemic_status", "confirmed"}},
                                                {{"claim", "d1"}},
                                                {{"claim", "r2"}, {"epistemic_status", "reasonable"}},
                                            })}};
    const json r = report(output, {});
    // Ranked: c1, (no text), r1, r2, s1 | d1, x1 cut; then the entry without text is dropped.
    EXPECT_EQ(r["top_findings"], json::parse(R"([{"text":"c1","epistemic":"confirmed"},
        {"text":"r1","epistemic":"reasonable"},{"text":"r2","epistemic":"reasonable"},
        {"text":"s1","epistemic":"speculative"}])"));
}

TEST(ExecutiveReport, MissingInputsFallBack) {
    const json r = generate_executive_report("S9", "b1", json::object(), json(), {}, FIXED_NOW);
    EXPECT_EQ(r["title"], "Untitled session");
    EXPECT_EQ(r["headline"], "Untitled session — no recommendation produced.");
    EXPECT_EQ(r["confidence_pct"], 0);
    EXPECT_EQ(r["consensus_pct"], 0);
    EXPECT_EQ(r["consensus_band"], "dissent");
    EXPECT_EQ(r["rounds_completed"], 0);
    EXPECT_EQ(r["exit_reason"], "unknown");
    EXPECT_EQ(r["caveats"], json({DISSENT_CAVEAT}));
    EXPECT_TRUE(r["top_findings"].empty() && r["dissent_summary"].empty() && r["open_questions"].empty());

    // Ill-typed fields are read as absent; a flat composite and round_id are understood.
    const json odd = generate_executive_report(
        "S9", "b1", json{{"title", 5}}, json{{"output", {{"recommendation", 7}, {"confidence", "high"}}}},
        {json{{"composite", 0.66}, {"round_id", 2}}}, FIXED_NOW);
    EXPECT_EQ(odd["title"], "Untitled session");
    EXPECT_EQ(odd["confidence_pct"], 0);
    EXPECT_EQ(odd["consensus_band"], "majority");
    EXPECT_EQ(odd["rounds_completed"], 2);
}

TEST(ExecutiveReport, Timestamps) {
    EXPECT_EQ(iso_timestamp_micros(FIXED_NOW), "2026-03-01T09:30:00.000250Z");
    EXPECT_EQ(iso_timestamp_micros(sys_days{year{2026} / 3 / 1}), "2026-03-01T00:00:00Z");
}

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(QUORVANE_FIXTURES_DIR) + "/insights/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const json FIXTURE_OUTPUT = json::parse(R"({
  "recommendation": "Adopt the phased rollout! Start with the two pilot sites? Review the metrics in Q3.",
  "confidence": 0.745,
  "evidence_chain": [
    {"claim": "Pilot sites cut costs by 12 %", "epistemic_status": "confirmed"},
    {"claim": "Staff will adapt within a quarter", "epistemic_status": "speculative"},
    {"claim": "Vendor lock-in is manageable", "epistemic_status": "reasonable"}
  ],
  "dissent": [
    {"topic": "Timeline", "positions": {"Strategist": "Six months is enough.", "Skeptic": "Plan for a year."}}
  ],
  "open_questions": ["Who owns the budget?", "Is the union on board?"],
  "audit": {"unresolved_claims": ["Savings beyond year two"]},
  "exit_reason": "max_rounds"
})");

TEST(ExecutiveReport, PayloadAndMarkdownOfAFixture) {
    const json r = generate_executive_report("01JTESTSESSION0000000000000", "main", {{"title", "Rollout plan"}},
                                             result_with(FIXTURE_OUTPUT), {snapshot(0.5, 1), snapshot(0.8349, 6)},
                                             FIXED_NOW);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "stream_id", "generated_at", "title", "headline",
                                              "confidence_pct", "consensus_pct", "consensus_band",
                                              "consensus_band_label", "rounds_completed", "exit_reason",
                                              "top_findings", "recommended_next_action", "dissent_summary",
                                              "open_questions", "caveats", "markdown"}));
    EXPECT_EQ(r["confidence_pct"], 74);  // 74.5 rounds half to even
    EXPECT_EQ(r["consensus_pct"], 83);
    EXPECT_EQ(r["markdown"], read_fixture("executive_report.md"));
}

TEST(ExecutiveReport, ReadsTheStoredStream) {
    char pattern[] = "/tmp/qv-insights-XXXXXX";
    const std::filesystem::path dir = mkdtemp(pattern);
    qv::set_env("QUORVANE_KEYCHAIN", "off");
    {
        Persistence store(dir);
        store.create_session(json{{"id", "01JTESTSESSION0000000000000"}, {"title", "Rollout plan"}});
        store.create_stream("01JTESTSESSION0000000000000", json{{"id", "main"}});
        store.append_consensus_snapshot("01JTESTSESSION0000000000000", "main", snapshot(0.5, 1));
        store.append_consensus_snapshot("01JTESTSESSION0000000000000", "main", snapshot(0.8349, 6));
        store.write_result("01JTESTSESSION0000000000000", "main", result_with(FIXTURE_OUTPUT));
        const json r = executive_report_for_stream(store, "01JTESTSESSION0000000000000", "main");
        EXPECT_EQ(r["markdown"], read_fixture("executive_report.md"));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
