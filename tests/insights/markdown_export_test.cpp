// The Markdown transcript and its file name.
#include <gtest/gtest.h>

#include "backend/insights/markdown_export.hpp"

namespace qv {
namespace {

Message message(int phase, std::optional<int> round, std::string member, std::string content) {
    return build_message({.phase = phase,
                          .round = round,
                          .model_name = std::move(member),
                          .role = phase == 1 ? "position" : "critique",
                          .stream_id = "main",
                          .session_id = "S",
                          .content_full = std::move(content)});
}

TEST(SafeExportTitle, Table) {
    struct Case {
        const char* title;
        const char* safe;
    };
    for (const Case& c : std::vector<Case>{{"Ärger über Größe: 2026?", "Aerger_ueber_Groesse_2026"},
                                           {"  ?!:;  ", "session_export"},
                                           {"日本の 橋 計画", "日本の_橋_計画"},
                                           {"a  -- b__c", "a_--_b_c"},
                                           {"", "session_export"}}) {
        EXPECT_EQ(safe_export_title(c.title), c.safe) << c.title;
    }
    EXPECT_EQ(safe_export_title(std::string(70, 'x')), std::string(60, 'x'));
}

TEST(ExportFileName, DateAndDisposition) {
    const auto day = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(23);
    const std::string german = export_file_name("Ärger über Größe: 2026?", day);
    EXPECT_EQ(german, "Quorvane_Aerger_ueber_Groesse_2026_2026_03_01.md");
    EXPECT_EQ(export_content_disposition(german), "attachment; filename=\"" + german + "\"");
    EXPECT_EQ(export_file_name("", day), "Quorvane_session_2026_03_01.md");
    const std::string japanese = export_file_name("橋", day);
    EXPECT_EQ(export_content_disposition(japanese),
              "attachment; filename=\"Quorvane__2026_03_01.md\"; filename*=UTF-8''Quorvane_%E6%A9%8B_2026_03_01.md");
}

TEST(ExportDate, Forms) {
    EXPECT_EQ(export_date("2026-03-01T09:05:33.123Z"), "2026-03-01 09:05 UTC");
    EXPECT_EQ(export_date(json()), "—");
    EXPECT_EQ(export_date("yesterday"), "yesterday");
}

TEST(RenderMarkdownExport, AConcludedDebate) {
    ExportInput in;
    in.session = json{{"title", "Bridge"},
                      {"topic", "Build it?"},
                      {"goal", "Decide"},
                      {"created_at", "2026-03-01T09:05:00.000Z"},
                      {"panel_snapshot",
                       json::array({json{{"name", "Strategist"}, {"role_display_name", "Planner"}, {"provider", "anthropic"},
                                         {"model", "claude-sonnet-4-6"}},
                                    json{{"name", "Skeptic"}, {"provider", "openai"}, {"model", "gpt-5"}}})}};
    in.positions = {message(1, std::nullopt, "Strategist", "Build it."), message(1, std::nullopt, "Skeptic", "Do not.")};
    in.rounds = {ExportRound{1, {message(3, 1, "Skeptic", "Costs are high.")}}};
    in.snapshots = {json{{"round", 1}, {"composite", 0.8123}, {"mean_cosine", 0.9}, {"contradiction_rate", 0.1}},
                    json{{"round", 0}, {"composite", 0.5}}};
    in.interrupts = {json{{"round", 1}, {"source", "moderator_ai"}, {"kind", "round_verdict"}, {"verdict", "proceed"},
                          {"rationale", "Progress made"}},
                     json{{"round", 1}, {"source", "user"}, {"content", "ignored"}}};
    in.result = json{{"synthesiser", "Strategist"},
                     {"synthesised_by", "Skeptic"},
                     {"exit_reason", "consensus"},
                     {"output",
                      {{"recommendation", "Build with a toll."},
                       {"confidence", 0.8},
                       {"evidence_chain", json::array({json{{"source", "https://x.org/r"}, {"note", "Traffic doubles"}},
                                                       json{{"claim", "Old key"}}, json{{"source", "[unverified]"}}})},
                       {"dissent", json::array({json{{"topic", "Cost"}, {"positions", {{"Skeptic", "Too dear"}}}},
                                                json{{"text", "Legacy"}, {"member", "Strategist"}}})},
                       {"open_questions", json::array({"Who pays?"})},
                       {"audit", {{"moderator_rules_followed", true}, {"skipped_models", json::array({"x"})}}}}}};
    const std::string md = render_markdown_export(in);
    const std::string expected = R"(# Bridge

**Topic:** Build it?
**Goal:** Decide
**Panel:**
- **Strategist** (Planner) — anthropic/claude-sonnet-4-6
- **Skeptic** — openai/gpt-5
**Created:** 2026-03-01 09:05 UTC

---

## Phase 1 — Sealed Positions

### Strategist (Planner)

Build it.

---

### Skeptic

Do not.

---

## Phase 3 — Dialogue

### Round 1
**Consensus score:** 0.812

#### Skeptic

Costs are high.

> **Moderator verdict:** proceed — Progress made

---

## Consensus Score Trajectory

| Round | Score | Cosine | Contradiction |
|-------|-------|--------|---------------|
| 0 | 0.500 | 0.000 | 0.000 |
| 1 | 0.812 | 0.900 | 0.100 |

---

## Phase 5 — Final Synthesis

**Synthesiser:** Strategist
**Synthesised by:** Skeptic
**Exit reason:** consensus
**Confidence:** 0.80

Build with a toll.

### Evidence Chain

- Traffic doubles [https://x.org/r](https://x.org/r)
- Old key
- [[unverified]]([unverified])

### Preserved Dissent

- Cost
  - **Skeptic:** Too dear
- Legacy (Strategist)

### Open Questions

- Who pays?

### Audit

- **moderator_rules_followed:** true
- **skipped_models:** ["x"]
)";
    EXPECT_EQ(md, expected);
}

TEST(RenderMarkdownExport, WithoutRoundsOrResult) {
    ExportInput in;
    in.session = json{{"title", ""}};
    const std::string md = render_markdown_export(in);
    EXPECT_EQ(md.rfind("# Untitled Session\n", 0), 0u);
    EXPECT_EQ(md.find("## Phase 3"), std::string::npos);
    EXPECT_EQ(md.find("## Phase 5"), std::string::npos);
    EXPECT_NE(md.find("**Created:** —"), std::string::npos);
}

}  // namespace
}  // namespace qv
