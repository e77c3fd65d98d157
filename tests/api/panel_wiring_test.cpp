// The panel steps as sessions and runs use them: directive choices checked and resolved, role and
// model overrides in the snapshot stored at creation (and refused with 400), the cost preview, the
// running panel of a run with a seat filtered out, the run's language, and a whole debate of nine
// expanded seats against the vendor fakes.
#include <gtest/gtest.h>

#include "backend/api/panel_hooks.hpp"
#include "backend/audit/audit_log.hpp"
#include "backend/panel/retry_wait.hpp"
#include "tests/api/runs_support.hpp"
#include "tests/fakes/word_encoder.hpp"

namespace qv {
namespace {

using test::AppHarness;
using test::HttpResult;
using test::LauncherState;

const char* const THREE_VENDOR_PANEL = R"(panel:
  - name: Strategist
    provider: anthropic
    model: claude-opus-4-6
    role: You are a strategist.
  - name: Empiricist
    provider: openai
    model: gpt-5
    role: You are an empiricist.
  - name: Gemini
    provider: google
    model: gemini-2.5-pro
    role: You are a generalist.
)";

json brief() { return {{"title", "Budget"}, {"topic", "Which plan?"}, {"goal", "Decide"}}; }

// The application with its own panel steps and a scripted run launcher.
test::HarnessOptions with_panel_runner(std::shared_ptr<LauncherState> state, std::shared_ptr<OrchestratorRunner>* runner) {
    test::HarnessOptions options = test::with_user_settings(THREE_VENDOR_PANEL);
    // The earlier before_start hook is captured and called first, so the three-vendor settings are
    // on disk before the runner and its panel hooks are built from the data folder.
    options.before_start = [state, runner, write_settings = options.before_start](App& app) {
        write_settings(app);
        // The launcher state gets the app's store before any run starts, since the scripted
        // launcher works from that state.
        state->store = *app.state().store;
        RunnerSettings settings{.config_data_dir = app.options().data_dir,
                                .log_file = "/tmp/backend.log",
                                .hooks = make_runner_panel_hooks(app.options().data_dir),
                                .launcher = test::scripted_launcher(state)};
        *runner = std::make_shared<OrchestratorRunner>(app.io_context().get_executor(), *app.state().broker,
                                                       *app.state().store, std::move(settings));
        app.state().runner = *runner;
    };
    return options;
}

// Sessions created through the HTTP routes, runs driven by the scripted launcher, and the prepared
// run read back to check what the panel would have received.
class PanelWiring : public ::testing::Test {
protected:
    // All three vendors of THREE_VENDOR_PANEL have a key, so every seat runs unless a test narrows
    // the keys.
    void SetUp() override { test::use_keys({"anthropic", "openai", "google"}); }
    // The system keychain is set back to null after each test, so keys chosen here do not carry
    // into the next test.
    void TearDown() override { set_system_keychain(nullptr); }

    std::shared_ptr<LauncherState> launcher = std::make_shared<LauncherState>();
    std::shared_ptr<OrchestratorRunner> runner;
    // Members initialise in declaration order, so `launcher` and `runner` must stay declared above
    // `h`; the harness captures both while it is being built.
    AppHarness h{with_panel_runner(launcher, &runner)};

    // A separate Persistence over the harness data folder reads what the app wrote to disk,
    // without going through the routes.
    Persistence store() { return Persistence(h.data_dir()); }
    // Error routes put their message in a JSON `detail` field; for a non-object reply the raw body
    // is compared instead.
    std::string detail(const HttpResult& r) { return r.json.is_object() ? r.json.value("detail", "") : r.body; }
    json create(json body) {
        const HttpResult r = h.post("/sessions", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json;
    }
    // The run route is posted, the test blocks until the runner reports the main stream finished,
    // and then reads the launcher's last recorded run on the loop, where the launcher stores it.
    PreparedRun run(const std::string& id) {
        const HttpResult r = h.post("/sessions/" + id + "/run");
        EXPECT_EQ(r.status, 200) << r.body;
        h.await_on_loop([&] { return runner->wait_finished(id, "main"); });
        return h.on_loop([&] { return launcher->runs.back(); });
    }
};

TEST_F(PanelWiring, DirectiveChoicesAreCheckedAndResolved) {
    json conflicting = brief();
    conflicting["directive_preset_ids"] = {"lang_de", "lang_en"};
    const HttpResult refused = h.post("/sessions", conflicting);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(detail(refused), "Category 'language' accepts only one primary choice; received: lang_de, lang_en");
    EXPECT_TRUE(store().list_session_ids().empty());

    json body = brief();
    body["directive_preset_ids"] = {"lang_de", "format_prose"};
    body["custom_directives"] = {"Be brief."};
    const json created = create(body);
    // Two presets plus one custom directive give three texts, with the custom one last.
    ASSERT_EQ(created["directive_texts"].size(), 3u);
    EXPECT_EQ(created["directive_texts"][2], "Be brief.");
    const std::string role = created["panel_snapshot"][0]["role"];
    // The directive block is appended to each seat's role in the stored snapshot, not added later
    // at run time.
    EXPECT_NE(role.find("\n\nSESSION DIRECTIVES (binding for every phase, additional to your role):\n  - Respond in German."),
              std::string::npos);

    const PreparedRun prepared = run(created["id"]);
    EXPECT_EQ(prepared.language, "German");
    // The run takes the role text from the snapshot stored at creation.
    EXPECT_EQ(prepared.config.panel[2].role, created["panel_snapshot"][2]["role"]);
}

TEST_F(PanelWiring, RolesAreInTheSnapshotFromCreationAndAudited) {
    json body = brief();
    // An empty preset id leaves seat 0 without a preset, so the custom role fills it. Seat 1 takes
    // the German tax-advisor preset, and seat 2, with neither, keeps the role from settings.
    body["role_preset_ids"] = {"", "tax_advisor"};
    body["custom_roles"] = {"You are a cautious epidemiologist. Check every number."};
    const json created = create(body);
    const json& snapshot = created["panel_snapshot"];
    EXPECT_EQ(snapshot[0]["role_display_name"], "cautious epidemiologist");
    EXPECT_TRUE(snapshot[0]["role_preset_id"].is_null());
    EXPECT_EQ(snapshot[1]["role_preset_id"], "tax_advisor");
    EXPECT_EQ(snapshot[1]["role_display_name"], "Steuerberater");
    EXPECT_TRUE(snapshot[1]["role"].get<std::string>().starts_with("Du bist"));
    EXPECT_EQ(snapshot[2]["role"], "You are a generalist.");
    const auto entries = AuditLog(store()).read(created["id"].get<std::string>());
    ASSERT_FALSE(entries.empty());
    // The first audit entry of the session records the snapshot exactly as created.
    EXPECT_EQ(entries[0]["data"]["panel_snapshot"], snapshot);
}

TEST_F(PanelWiring, AMiddleSeatWithoutKeyLeavesTheOthersTheirRoles) {
    json body = brief();
    body["role_preset_ids"] = {"doctor_general", "surgeon", "oncologist"};
    const std::string id = create(body)["id"];
    // The OpenAI key is removed only after creation, so the snapshot still has three seats and the
    // Empiricist is dropped when the run starts.
    test::use_keys({"anthropic", "google"});
    const PreparedRun prepared = run(id);
    ASSERT_EQ(prepared.config.panel.size(), 2u);
    EXPECT_EQ(prepared.config.panel[0].name, "Strategist");
    EXPECT_EQ(prepared.config.panel[0].role_preset_id, "doctor_general");
    EXPECT_EQ(prepared.config.panel[1].name, "Gemini");
    // Gemini keeps its own preset "oncologist" rather than shifting into the dropped seat's
    // "surgeon".
    EXPECT_EQ(prepared.config.panel[1].role_preset_id, "oncologist");
}

TEST_F(PanelWiring, InvalidModelOverridesAnswer400OnCreateAndRun) {
    const std::string text =
        "Panel slot 'Empiricist' would run 'gpt-9' on 'openai', which is not a valid (provider, model) pair. Pick a "
        "model listed under this provider in the catalog.";
    json body = brief();
    // Overrides are matched by position: the empty object leaves seat 0 alone, and the second
    // entry puts "gpt-9" on the Empiricist's provider, openai.
    body["custom_models"] = json::array({json::object(), {{"model", "gpt-9"}}});
    const HttpResult refused = h.post("/sessions", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(detail(refused), text);

    json ok = brief();
    // A provider-only override moves the Empiricist to anthropic, and this is accepted.
    ok["custom_models"] = json::array({json::object(), {{"provider", "anthropic"}}});
    const json created = create(ok);
    EXPECT_EQ(created["panel_snapshot"][1]["provider"], "anthropic");
    // A stored override the catalogue no longer allows stops the run before it starts.
    store().update_session(created["id"].get<std::string>(), json{{"custom_models", body["custom_models"]}});
    const HttpResult start = h.post("/sessions/" + created["id"].get<std::string>() + "/run");
    EXPECT_EQ(start.status, 400);
    EXPECT_EQ(detail(start), text);
}

TEST_F(PanelWiring, CostPreviewOfExpandedPanels) {
    const HttpResult three = h.get("/sessions/cost-preview?copies_per_provider=3");
    ASSERT_EQ(three.status, 200) << three.body;
    // Three vendors with three copies each give nine seats.
    EXPECT_EQ(three.json["panel_size"], 9);
    // The total is the three costs summed and rounded to cents: 4.864 + 0.504 + 0.006 = 5.374,
    // shown as 5.37.
    EXPECT_EQ(three.json["estimate"], (json{{"panel_calls", 4.864}, {"nli_calls", 0.504}, {"embeddings", 0.006},
                                            {"total_usd", 5.37}, {"nli_call_count", 252}, {"panel_call_count", 64}}));
    const HttpResult nine = h.get("/sessions/cost-preview?copies_per_provider=9");
    // With nine copies the panel has 15 seats, not 3 × 9, while the echoed copies_per_provider
    // stays 9.
    EXPECT_EQ(nine.json["panel_size"], 15);
    EXPECT_EQ(nine.json["copies_per_provider"], 9);
    // 0 and 51 fall just outside 1..50, and -3 checks that a negative value is refused rather than
    // wrapped.
    for (const char* rounds : {"0", "51", "-3"}) {
        const HttpResult r = h.get(std::string("/sessions/cost-preview?max_rounds=") + rounds);
        EXPECT_EQ(r.status, 400) << rounds;
        EXPECT_EQ(detail(r), std::string("max_rounds must be between 1 and 50, got ") + rounds);
    }
}

// ---- A whole debate of nine expanded seats

const std::string NINE_SEAT_SETTINGS = R"(panel:
  - name: Strategist
    provider: anthropic
    model: claude-sonnet-4-6
    temperature: 0.9
    role: You are a strategist.
  - name: Empiricist
    provider: openai
    model: gpt-5
    role: You are an empiricist.
  - name: Skeptic
    provider: anthropic
    model: claude-sonnet-4-6
    role: You are a skeptic.
moderator:
  clarification_pause_enabled: false
consensus:
  max_rounds: 1
)";

TEST(ExpandedDebate, NineSeatsDebateToTheirEnd) {
    // Retry waits are scaled to zero, so any retries in the fake debate do not sleep.
    set_retry_wait_scale(0.0);
    fakes::use_word_encoder();
    test::DebateRig rig;
    // Three configured seats with copies_per_provider 3 expand to the nine checked below;
    // max_rounds 1 and the disabled clarification pause keep the debate short.
    AppHarness h{test::with_user_settings(NINE_SEAT_SETTINGS)};
    const HttpResult created = h.post("/sessions", {{"title", "Bridge"},
                                                    {"topic", "Should the city build the bridge?"},
                                                    {"goal", "Decide"},
                                                    {"copies_per_provider", 3},
                                                    {"directive_preset_ids", {"lang_de"}}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json["id"];
    const json& snapshot = created.json["panel_snapshot"];
    ASSERT_EQ(snapshot.size(), 9u);
    // Copies of a seat carry a letter suffix, and the third Strategist copy sits at index 2.
    EXPECT_EQ(snapshot[2]["name"], "Strategist-C");
    // The third copy's temperature differs from the configured 0.9 and ends at 1.1.
    EXPECT_NEAR(snapshot[2]["temperature"].get<double>(), 1.1, 1e-9);
    // Expansion can give a copy a different model than its source seat, labelled by that model in
    // role_display_name.
    EXPECT_EQ(snapshot[1]["model"], "claude-opus-4-7");
    EXPECT_EQ(snapshot[1]["role_display_name"], "Opus 4.7");
    const std::string role = snapshot[4]["role"];
    // A copy's role is the source role followed by a VARIATION paragraph, and the session
    // directives come after that.
    EXPECT_TRUE(role.starts_with("You are a skeptic.\n\nVARIATION: You are the balanced middle")) << role;
    EXPECT_NE(role.find("\n\nSESSION DIRECTIVES (binding for every phase, additional to your role):\n  - Respond in German."),
              std::string::npos);

    ASSERT_EQ(h.post("/sessions/" + id + "/run").json["started"], true);
    h.await_on_loop([&] { return h.app().state().runner->wait_finished(id, "main"); });
    const HttpResult result = h.get("/sessions/" + id + "/streams/main/result");
    ASSERT_EQ(result.status, 200) << result.body;
    // Phase one holds one entry per expanded seat.
    EXPECT_EQ(h.get("/sessions/" + id + "/phase1").json.size(), 9u);
    // The run leaves the stored snapshot unchanged.
    EXPECT_EQ(h.get("/sessions/" + id).json["panel_snapshot"], snapshot);
}

}  // namespace
}  // namespace qv
