// The privacy routes and the privacy steps of the session and run routes over real sockets, with the
// loopback pseudonymiser fake: previews, the stored table, the self-test and its history, client
// texts that are checked rather than trusted, sent tables that merge, and interrupts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>

#include "backend/api/run_launcher.hpp"
#include "backend/audit/audit_log.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/privacy/mapping_store.hpp"
#include "backend/privacy/outbound_gate.hpp"
#include "backend/storage/atomic_file.hpp"
#include "tests/api/runs_support.hpp"
#include "tests/fakes/pseudonymizer_fake.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/scoped_env.hpp"

namespace qv {
namespace {

using test::AppHarness;
using test::HttpResult;

// Privacy tests with pseudonymisation sent to a loopback fake and runs handled by the scripted
// launcher, so no vendor is ever asked.
class PrivacyRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        test::use_keys({"anthropic", "openai", "google", "mistral"});
        // The fake recognises these seeded originals and labels them, and the app replaces them
        // with numbered placeholders such as PERSON_01.
        fake.seed("Anna Roth", "PERSON");
        fake.seed("Kanzlei Weiß", "ORG");
    }
    void TearDown() override { set_system_keychain(nullptr); }
    std::string detail(const HttpResult& r) { return r.json.is_object() ? r.json.value("detail", "") : r.body; }
    std::string create(json body) {
        const HttpResult r = h.post("/sessions", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json.value("id", "");
    }
    Persistence store() { return Persistence(h.data_dir()); }

    // Retry waits are scaled to zero for the life of the fixture.
    ScopedRetryWaitScale no_waits{0.0};
    fakes::PseudonymizerFake fake;
    // This member is declared after `fake` because its initialiser reads the fake's base URL;
    // Mistral requests go to the loopback fake.
    test::ScopedEnv mistral_url{"QUORVANE_MISTRAL_BASE_URL", fake.base_url()};
    std::shared_ptr<test::LauncherState> launcher = std::make_shared<test::LauncherState>();
    AppHarness h{test::with_scripted_runner(launcher)};
};

TEST_F(PrivacyRoutes, PreviewKeepsPlaceholdersAcrossFieldsAndStoresNothing) {
    const HttpResult r = h.post("/privacy/preview", {{"fields", {{"topic", "Mandat Anna Roth"}, {"goal", "Anna Roth beraten"}, {"n", 3}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The same original gets the same placeholder in both fields, and the non-string field "n" is
    // left out of the reply.
    EXPECT_EQ(r.json["sanitized_fields"], (json{{"topic", "Mandat PERSON_01"}, {"goal", "PERSON_01 beraten"}}));
    EXPECT_EQ(r.json["new_entities"], json::array({json::array({"Anna Roth", "PERSON_01"})}));
    // A preview stores no session.
    EXPECT_TRUE(store().list_session_ids().empty());

    EXPECT_EQ(detail(h.post("/privacy/preview", {{"text", "  "}})), "Provide either 'text' (string) or 'fields' (object of strings).");
    const HttpResult bad = h.post("/privacy/preview", {{"text", "x"}, {"existing_mapping", {{"version", 2}}}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(detail(bad), "Invalid existing_mapping payload: Unsupported privacy mapping version: 2");

    // The fake refuses the key on its next call, and the preview answers 503.
    fake.mistral().push(fakes::VendorScript::reject_key());
    const HttpResult down = h.post("/privacy/preview", {{"text", "Anna Roth"}});
    EXPECT_EQ(down.status, 503);
    EXPECT_TRUE(detail(down).starts_with("Mistral auth failed"));
}

TEST_F(PrivacyRoutes, SessionMappingRouteAndUnreadableTables) {
    const std::string plain = create({{"title", "t"}, {"topic", "Plan"}, {"goal", "Decide"}});
    // A well-formed but unknown session id answers 404.
    EXPECT_EQ(h.get("/sessions/01J00000000000000000000000/privacy/mapping").status, 404);
    EXPECT_EQ(detail(h.get("/sessions/" + plain + "/privacy/mapping")),
              "Session " + plain + " is not in Mandatsmodus — no privacy mapping on file.");
    const std::string id = create({{"title", "t"}, {"topic", "Fall PERSON_01"}, {"goal", "Decide"}, {"mandatsmodus", true},
                                   {"privacy_mapping", {{"entities", {{"Anna Roth", "PERSON_01"}}}}}});
    // A table sent at creation is stored, and its reverse side maps each placeholder back to its
    // original.
    EXPECT_EQ(h.get("/sessions/" + id + "/privacy/mapping").json["reverse"]["PERSON_01"], "Anna Roth");

    // A preview over a table that cannot be read never renumbers from an empty one.
    write_file_atomic(store().privacy_mapping_path(id), store().encrypt("{broken"));
    EXPECT_EQ(h.post("/privacy/preview", {{"text", "Anna Roth"}, {"session_id", id}}).status, 500);
    // The interrupt route also refuses to go on when the stored table cannot be read.
    EXPECT_EQ(h.post("/sessions/" + id + "/interrupt", {{"content", "Frag Anna Roth"}}).status, 500);
}

TEST_F(PrivacyRoutes, SelfTestPassesWithTheFakeAndKeepsAHistory) {
    // The extra seeds let the fake recognise the kinds of value the self-test uses, so every check
    // can pass.
    fake.seed("Henrike Abendroth", "PERSON");
    fake.seed("DE44 5001 0517 5407 3249 31", "IBAN");
    fake.seed("2 O 417/25", "CASE");
    fake.seed("80331 München", "CITY");
    const HttpResult passed = h.post("/privacy/self-test");
    ASSERT_EQ(passed.status, 200) << passed.body;
    EXPECT_EQ(passed.json["ok"], true) << passed.json["checks"].dump();
    EXPECT_EQ(passed.json["audit_stored"], true);

    test::use_keys({"anthropic"});  // no Mistral key any more
    const HttpResult failed = h.post("/privacy/self-test", {{"text", "Anna Roth"}});
    // A failed self-test still answers 200, carrying ok false and a hint.
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.json["ok"], false);
    EXPECT_TRUE(failed.json.contains("hint"));

    const HttpResult history = h.get("/privacy/self-test/history?limit=1");
    // Both runs were recorded; limit=1 returns only the newest, which is the failed run.
    EXPECT_EQ(history.json["total"], 2);
    ASSERT_EQ(history.json["entries"].size(), 1u);
    EXPECT_EQ(history.json["entries"][0]["ran_at"], failed.json["ran_at"]);
    // A text of 20001 characters is refused with 400.
    EXPECT_EQ(h.post("/privacy/self-test", {{"text", std::string(20001, 'a')}}).status, 400);
}

TEST_F(PrivacyRoutes, ClientTextsAreCheckedAndSentTablesMerge) {
    const json mapping = {{"entities", {{"Anna Roth", "PERSON_01"}}}};
    json body = {{"title", "t"}, {"topic", "Fall Anna Roth"}, {"goal", "Mail an anna@roth.de"}, {"mandatsmodus", true},
                 {"privacy_mapping", mapping}};
    const HttpResult refused = h.post("/sessions", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(detail(refused).find("goal (email \u00d71)"), std::string::npos) << detail(refused);
    EXPECT_EQ(detail(refused).find("roth.de"), std::string::npos);

    body["goal"] = "Beraten";
    body["custom_roles"] = json::array({"Anwalt von Anna Roth"});
    const std::string id = create(body);
    const json record = store().load_session(id);
    // Client text is not taken as already clean: the sent table is applied to the topic and to the
    // custom roles.
    EXPECT_EQ(record["topic"], "Fall PERSON_01");  // the table applied to what the client sent
    EXPECT_EQ(record["custom_roles"], json::array({"Anwalt von PERSON_01"}));

    const HttpResult conflict =
        h.put("/sessions/" + id, {{"privacy_mapping", {{"entities", {{"Bernd Kurz", "PERSON_01"}}}}}});
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(detail(conflict).find("Bernd"), std::string::npos);
    // A new placeholder is added to the stored table, which then holds two entities.
    EXPECT_EQ(h.put("/sessions/" + id, {{"privacy_mapping", {{"entities", {{"Bernd Kurz", "PERSON_02"}}}}}}).status, 200);
    EXPECT_EQ(privacy::load_stored_mapping(store(), id).mapping.entities().size(), 2u);
}

TEST_F(PrivacyRoutes, InterruptsFollowUpsAndBranchesArePseudonymised) {
    const std::string id = create({{"title", "t"}, {"topic", "Plan"}, {"goal", "Decide"}, {"mandatsmodus", true}});
    const std::string base = "/sessions/" + id;
    ASSERT_EQ(h.post(base + "/interrupt", {{"content", "Frag Anna Roth"}}).status, 200);
    EXPECT_EQ(h.get(base + "/interrupts").json[0]["content"], "Frag PERSON_01");
    // A pre-sanitised interrupt is mapped and checked, not trusted.
    ASSERT_EQ(h.post(base + "/interrupt", {{"content", "Und Anna Roth?"}, {"privacy_pre_sanitized", true}}).status, 200);
    EXPECT_EQ(h.get(base + "/interrupts").json[1]["content"], "Und PERSON_01?");
    // A pre-sanitised interrupt still holding a phone number is refused.
    EXPECT_EQ(h.post(base + "/interrupt", {{"content", "Tel. 0711/1234567"}, {"privacy_pre_sanitized", true}}).status, 400);

    const HttpResult branch = h.post(base + "/branch", {{"parent_stream_id", "main"}, {"start_now", false},
                                                        {"branch_instruction", "Ohne Kanzlei Weiß"}});
    ASSERT_EQ(branch.status, 200) << branch.body;
    // Branch instructions go through the same table, with the seeded organisation becoming ORG_01.
    EXPECT_EQ(branch.json["stream"]["branch_instruction"], "Ohne ORG_01");
}

// The engine launcher stops a run whose stored brief still holds a registered original before any
// vendor is asked; the audit entry keeps the hit, the error only its label.
TEST(PrivacyLauncher, StoredTopicWithAnOriginalFailsBeforeAnyVendorCall) {
    fakes::FakeServer vendors;
    // Every vendor path answers 500, so any request that gets through would be counted by
    // request_count.
    vendors.handle("*", "/", [](const fakes::FakeRequest&) { return fakes::FakeReply::text(500, "no"); },
                   fakes::PathMatch::prefix);
    std::list<test::ScopedEnv> urls;
    // All five vendor base URLs point at the failing server, so no real vendor can be reached.
    for (const char* name : {"QUORVANE_ANTHROPIC_BASE_URL", "QUORVANE_OPENAI_BASE_URL", "QUORVANE_GOOGLE_BASE_URL",
                             "QUORVANE_MISTRAL_BASE_URL", "QUORVANE_VOYAGE_BASE_URL"})
        urls.emplace_back(name, vendors.base_url());
    // The process id in the folder name keeps parallel test processes apart.
    Persistence store(std::filesystem::temp_directory_path() / ("qv-privacy-launcher-" + std::to_string(::getpid())));
    const std::string id = "01JPRIVACYLAUNCHER000000000";
    store.create_session(json{{"id", id}, {"mandatsmodus", true}});
    privacy::PrivacyMapping mapping = privacy::PrivacyMapping::empty();
    mapping.add_entity("Anna Roth", "PERSON");
    // The stored table registers "Anna Roth", which also appears in the run's topic below.
    privacy::save_stored_mapping(store, id, mapping);

    asio::io_context ioc{1};
    WebSocketBroker broker(ioc.get_executor());
    const RunLauncher launch = make_engine_launcher(store, broker);
    PreparedRun run;
    run.session_id = id;
    run.stream_id = "main";
    run.topic = "Soll Anna Roth klagen?";
    run.goal = "Entscheiden";
    // The launch coroutine is run to completion by ioc.run(), and get() rethrows whatever error it
    // raised.
    auto result = asio::co_spawn(ioc, launch(run), asio::use_future);
    ioc.run();
    try {
        result.get();
        FAIL() << "the run was not stopped";
    } catch (const privacy::MandatsmodusLeakError& error) {
        EXPECT_NE(std::string(error.what()).find("real_name \u00d71"), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find("Anna"), std::string::npos);
    }
    // The run was stopped before any vendor request was made.
    EXPECT_EQ(vendors.request_count(), 0u);
    const auto entries = AuditLog(store).read(id);
    ASSERT_FALSE(entries.empty());
    // The audit entry keeps the full hit, including the original name.
    EXPECT_EQ(entries.back()["data"]["hits"], json::array({"real_name: Anna Roth"}));
    std::filesystem::remove_all(store.icloud_dir());
}

}  // namespace
}  // namespace qv
