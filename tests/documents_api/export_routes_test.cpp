// The Markdown export, executive report and audit routes over stored sessions.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/audit/audit_log.hpp"
#include "backend/identity/message.hpp"
#include "backend/storage/persistence.hpp"
#include "tests/support/app_harness.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::HttpResult;

class ExportRoutes : public ::testing::Test {
protected:
    AppHarness h;
    // Uses the harness's data directory, so whatever the tests write through `store` is what the
    // routes read.
    Persistence store{h.data_dir()};

    std::string create_session(const std::string& title) {
        const HttpResult r = h.post("/sessions", {{"title", title}, {"topic", "Build the bridge?"}, {"goal", "Decide"}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json["id"];
    }
    // A concluded stream: one round with a turn and a moderator verdict, a snapshot, a result.
    void conclude(const std::string& id) {
        // Runs on the harness's loop. The message, snapshot, interrupt and result are written
        // first, and the status is set to "concluded" last.
        h.on_loop([&] {
            store.append_message(id, "main", 1,
                                 build_message({.phase = 3, .round = 1, .model_name = "Skeptic", .role = "critique",
                                                .stream_id = "main", .session_id = id, .content_full = "Costs are high."}));
            store.append_consensus_snapshot(id, "main", json{{"round", 1}, {"composite", 0.91}});
            store.append_interrupt(id, "main", json{{"round", 1}, {"source", "moderator_ai"}, {"kind", "round_verdict"},
                                                    {"verdict", "conclude"}, {"rationale", "Agreement reached"}});
            store.write_result(id, "main",
                               json{{"synthesiser", "Strategist"},
                                    {"exit_reason", "consensus"},
                                    {"output",
                                     {{"recommendation", "Build it with a toll."},
                                      {"confidence", 0.87},
                                      {"evidence_chain", json::array({json{{"source", "https://x.org"}, {"note", "Traffic doubles"}}})},
                                      {"dissent", json::array({json{{"topic", "Cost"}, {"positions", {{"Skeptic", "Too dear"}}}}})},
                                      {"open_questions", json::array()},
                                      {"audit", {{"moderator_rules_followed", true}}},
                                      {"exit_reason", "consensus"}}}});
            // The executive report route checks this status before it generates a report.
            store.update_session(id, json{{"status", "concluded"}});
            return 0;
        });
    }
};

TEST_F(ExportRoutes, MarkdownNamesTheFileAndShowsTheDebate) {
    // Umlauts become Ae/ue/oe and punctuation is dropped in the file name, which leaves it plain
    // ASCII, so no filename* parameter is sent.
    const std::string german = create_session("Ärger über Größe: 2026?");
    conclude(german);
    const HttpResult r = h.get("/sessions/" + german + "/export/markdown");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/markdown; charset=utf-8");
    const std::string disposition = r.header("Content-Disposition").value_or("");
    // rfind(prefix, 0) == 0 is a prefix test; the part of the file name after the final underscore
    // is not pinned down.
    EXPECT_EQ(disposition.rfind("attachment; filename=\"Quorvane_Aerger_ueber_Groesse_2026_", 0), 0u) << disposition;
    EXPECT_EQ(disposition.find("filename*"), std::string::npos);
    // The snapshot's composite of 0.91 is printed with three decimals as 0.910, and the moderator
    // verdict is shown next to its rationale.
    for (std::string_view part : {"> **Moderator verdict:** conclude — Agreement reached", "**Confidence:** 0.87",
                                  "- Traffic doubles [https://x.org](https://x.org)", "- Cost\n  - **Skeptic:** Too dear",
                                  "Build it with a toll.", "**Consensus score:** 0.910"})
        EXPECT_NE(r.body.find(part), std::string::npos) << part;

    // A Japanese title has no ASCII form, so the name goes into filename* as percent-encoded
    // UTF-8. This session was never concluded, so its export has no Phase 3 section.
    const std::string japanese = create_session("橋の建設");
    const HttpResult j = h.get("/sessions/" + japanese + "/export/markdown");
    EXPECT_NE(j.header("Content-Disposition").value_or("").find("; filename*=UTF-8''Quorvane_%E6%A9%8B%E3%81%AE%E5%BB%BA%E8%A8%AD_"),
              std::string::npos);
    EXPECT_EQ(j.body.find("## Phase 3"), std::string::npos);
    EXPECT_EQ(h.get("/sessions/NOPE/export/markdown").status, 404);
}

TEST_F(ExportRoutes, ExecutiveReportOnlyAfterConclusionUnlessCached) {
    const std::string id = create_session("Bridge");
    h.on_loop([&] {
        // A status other than "concluded" makes an uncached report request fail with 400.
        store.update_session(id, json{{"status", "phase3"}});
        return 0;
    });
    const HttpResult early = h.get("/sessions/" + id + "/insights/executive-report");
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(early.json["detail"],
              "Executive report is only available after the session concludes — current status is 'phase3'.");
    h.on_loop([&] {
        store.save_executive_report(id, "main", json{{"cached", true}});
        return 0;
    });
    // A cached report is returned even before the session concludes; refresh=true skips the cache
    // and is refused again.
    EXPECT_EQ(h.get("/sessions/" + id + "/insights/executive-report").json, (json{{"cached", true}}));
    EXPECT_EQ(h.get("/sessions/" + id + "/insights/executive-report?refresh=true").status, 400);

    conclude(id);
    const HttpResult fresh = h.get("/sessions/" + id + "/insights/executive-report?refresh=true");
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(fresh.json["session_id"], id);
    // The freshly generated report replaces the cached one, so a plain request now returns it.
    EXPECT_EQ(h.get("/sessions/" + id + "/insights/executive-report").json, fresh.json);
    EXPECT_EQ(h.get("/sessions/NOPE/insights/executive-report").status, 404);
}

TEST_F(ExportRoutes, AuditAnswersTheTrailAndItsCheck) {
    const std::string id = create_session("Bridge");
    // Creating the session plus two title updates gives the three audit entries counted below.
    ASSERT_EQ(h.put("/sessions/" + id, {{"title", "Bridge 2"}}).status, 200);
    ASSERT_EQ(h.put("/sessions/" + id, {{"title", "Bridge 3"}}).status, 200);
    const HttpResult intact = h.get("/sessions/" + id + "/audit");
    ASSERT_EQ(intact.status, 200);
    EXPECT_EQ(intact.json["session_id"], id);
    EXPECT_EQ(intact.json["entry_count"], 3);
    EXPECT_EQ(intact.json["chain_ok"], true);
    EXPECT_EQ(intact.json["chain_issues"], json::array());

    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(h.data_dir() / "sessions" / id / "audit"))
        if (e.path().extension() == ".json") entries.push_back(e.path());
    // Entries are sorted by path, so entries[1] is the middle file; removing it leaves 2 entries
    // and one chain issue.
    std::sort(entries.begin(), entries.end());
    ASSERT_EQ(entries.size(), 3u);
    fs::remove(entries[1]);
    const HttpResult broken = h.get("/sessions/" + id + "/audit");
    EXPECT_EQ(broken.json["entry_count"], 2);
    EXPECT_EQ(broken.json["chain_ok"], false);
    EXPECT_EQ(broken.json["chain_issues"].size(), 1u);
    EXPECT_EQ(h.get("/sessions/NOPE/audit").status, 404);
}

}  // namespace
}  // namespace qv
