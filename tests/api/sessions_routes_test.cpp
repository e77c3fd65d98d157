// The session records routes over real sockets: the life of a session, the index behind the list, the
// compliance lock, the running-stream refusal, and the 400/404 answers for bad requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "backend/audit/audit_log.hpp"
#include "backend/main.hpp"
#include "tests/support/app_harness.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::HeaderList;
using test::HttpResult;

// Sent only on creating and editing calls, so the audit entries can be checked for the caller's
// user agent. Calls without it still succeed.
const HeaderList AGENT = {{"User-Agent", "qv-test/1"}};

// A smallest valid create body. The title can be changed so that several sessions can be told
// apart in the list. Its "Cheap" constraints are what the null edit later clears.
json brief(std::string title = "Budget") {
    return {{"title", std::move(title)}, {"topic", "Which plan?"}, {"goal", "Decide"}, {"constraints", "Cheap"}};
}

// Each test gets a fresh harness with its own data directory, so short ids always start again at
// "0001".
class SessionsApi : public ::testing::Test {
protected:
    AppHarness h;

    // Opens a new Persistence over the harness's data directory on every call. Reads therefore see
    // what the routes wrote to disk, and writes made here skip the routes and their audit
    // entirely.
    Persistence store() { return Persistence(h.data_dir()); }
    // Uses EXPECT rather than ASSERT, so a refused create logs the body and hands back whatever
    // JSON came with the failure.
    json create(const json& body = brief()) {
        const HttpResult r = h.post("/sessions", body, AGENT);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json;
    }
    // Entries come back in the order they were written. Tests use index 0 for the creation and
    // back() for the latest event.
    std::vector<json> audit(const std::string& id) { return AuditLog(store()).read(id); }
    // Writes the override file straight to disk. The next request is already refused without a
    // restart, which shows the preference is read again on each request.
    void require_mandatsmodus(bool on) {
        fs::create_directories(h.data_dir() / "config");
        std::ofstream(h.data_dir() / "config" / "user_settings.yaml")
            << "compliance:\n  mandatsmodus_required: " << (on ? "true" : "false") << "\n";
    }
    // Falls back to the raw body when the answer is not a JSON object, so an unexpected error page
    // still shows up in the failure message.
    std::string detail(const HttpResult& r) { return r.json.is_object() ? r.json.value("detail", "") : r.body; }
};

TEST_F(SessionsApi, CreateReadListEditDuplicateAndDelete) {
    const json first = create();
    const std::string id = first["id"];
    // Short ids are four-digit, zero-padded counters that are never reused. This session gets
    // 0001, the next one 0002, and the first duplicate 0003, even after 0001 is deleted.
    EXPECT_EQ(first["short_id"], "0001");
    EXPECT_EQ(first["status"], "briefed");
    EXPECT_EQ(first["constraints"], "Cheap");
    EXPECT_EQ(first["copies_per_provider"], 1);
    EXPECT_EQ(first["mandatsmodus"], false);
    EXPECT_EQ(first["directive_texts"], json::array());
    EXPECT_GT(first["panel_size"].get<int>(), 0);
    // The snapshot holds one entry per seat of the panel that was configured when the session was
    // created.
    EXPECT_EQ(first["panel_snapshot"].size(), first["panel_size"].get<std::size_t>());
    // Creating a session also creates its "main" stream on disk.
    EXPECT_TRUE(store().load_stream(id, "main").is_object());
    // The plain path and the /api-prefixed path serve the same record.
    EXPECT_EQ(h.get("/sessions/" + id).json, first);
    EXPECT_EQ(h.get("/api/sessions/" + id).json, first);

    // The creation is audited with the caller's address and agent.
    const auto entries = audit(id);
    // Exactly one entry exists at this point: the creation. Later edits add to this chain.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["event_type"], "session.created");
    // The harness connects over loopback, so the recorded address is 127.0.0.1.
    EXPECT_EQ(entries[0]["client_ip"], "127.0.0.1");
    EXPECT_EQ(entries[0]["user_agent"], "qv-test/1");
    EXPECT_EQ(entries[0]["data"]["title"], "Budget");
    EXPECT_EQ(entries[0]["data"]["panel_snapshot"], first["panel_snapshot"]);

    const json second = create(brief("Second"));
    EXPECT_EQ(second["short_id"], "0002");

    // Most recent activity first: the older session moves up once its status changes.
    auto rows = h.get("/sessions").json;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], second["id"]);
    // Written straight to the store, so no audit entry is added. A far-future updated_at is enough
    // to move this session to the top of the recency order.
    store().update_session(id, {{"status", "concluded"}, {"updated_at", "2999-01-01T00:00:00.000Z"}});
    rows = h.get("/sessions").json;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], id);
    EXPECT_EQ(rows[0]["short_id"], "0001");
    EXPECT_EQ(rows[0]["status"], "concluded");
    EXPECT_EQ(rows[0]["compliance_locked"], false);
    // List rows are a summary of exactly these keys, in this order. Any field added to the row
    // breaks this comparison.
    std::vector<std::string> keys;
    for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "short_id", "title", "topic", "status", "created_at", "updated_at",
                                              "mandatsmodus", "compliance_locked"}));
    // limit caps how many rows are returned; 0 and above are accepted (see the -1 case further
    // down).
    EXPECT_EQ(h.get("/sessions?limit=1").json.size(), 1u);

    // Edit: an explicit null clears constraints, a key left out keeps its value, updated_at stays.
    HttpResult edited = h.put("/sessions/" + id, {{"title", "Budget 2"}, {"constraints", nullptr}, {"extra", 1}}, AGENT);
    // The key "extra" is dropped. The PUT does not touch updated_at, so it keeps the 2999 value
    // written above.
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(edited.json["title"], "Budget 2");
    EXPECT_EQ(edited.json["constraints"], nullptr);
    EXPECT_EQ(edited.json["topic"], "Which plan?");
    EXPECT_EQ(edited.json["updated_at"], "2999-01-01T00:00:00.000Z");
    EXPECT_FALSE(edited.json.contains("extra"));
    const json update_entry = audit(id).back();
    EXPECT_EQ(update_entry["event_type"], "session.updated");
    // topic was not sent and "extra" is unknown, so only these two fields count as changed.
    EXPECT_EQ(update_entry["data"]["changed_fields"], (json{"title", "constraints"}));
    EXPECT_EQ(update_entry["data"]["diff"]["title"], (json{{"before", "Budget"}, {"after", "Budget 2"}}));
    EXPECT_EQ(h.get("/sessions").json[0]["title"], "Budget 2");
    // An edit that changes nothing is still recorded.
    ASSERT_EQ(h.put("/sessions/" + id, json::object()).status, 200);
    EXPECT_EQ(audit(id).back()["data"]["changed_fields"], json::array());
    // After one creation and two edits, the chain of audit entries still links up from end to end.
    EXPECT_TRUE(AuditLog(store()).verify_chain(id).ok);

    // Duplicate: same setup, a fresh number, no history.
    const HttpResult copy = h.post("/sessions/" + id + "/duplicate", json::object());
    ASSERT_EQ(copy.status, 200) << copy.body;
    EXPECT_EQ(copy.json["title"], "Budget 2 (copy)");
    EXPECT_EQ(copy.json["short_id"], "0003");
    EXPECT_EQ(copy.json["status"], "briefed");
    EXPECT_EQ(copy.json["duplicated_from"], id);
    EXPECT_EQ(copy.json["topic"], "Which plan?");
    // A title given in the body replaces the suffixed default. This second copy takes 0004.
    EXPECT_EQ(h.post("/sessions/" + id + "/duplicate", {{"title", "Mine"}}).json["title"], "Mine");

    // Delete preview, then the confirmation rule, then the delete itself.
    const HttpResult preview = h.get("/sessions/" + id + "/delete-preview");
    ASSERT_EQ(preview.status, 200);
    // The confirm token is the short id, not the long id.
    EXPECT_EQ(preview.json["confirm_token"], "0001");
    EXPECT_EQ(preview.json["streams"], 1);
    EXPECT_EQ(preview.json["phase1_positions"], 0);
    EXPECT_EQ(preview.json["round_messages"], 0);
    EXPECT_GT(preview.json["total_bytes"].get<long>(), 0);
    // Passing the long id as confirm is a mismatch and gets 422, with nothing deleted.
    const HttpResult wrong = h.del("/sessions/" + id + "?confirm=" + id);
    EXPECT_EQ(wrong.status, 422);
    EXPECT_EQ(detail(wrong),
              "Delete confirm mismatch. The client must pass ?confirm='0001' (the session's short_id) to authorise the "
              "wipe. This prevents accidental curl / misrouted-UI deletes.");
    EXPECT_EQ(h.del("/sessions/" + id + "?confirm=0001").status, 204);
    EXPECT_FALSE(fs::exists(h.data_dir() / "sessions" / id));
    EXPECT_EQ(h.get("/sessions/" + id).status, 404);
    // Three remain: the second session, the 0003 copy and the "Mine" copy.
    EXPECT_EQ(h.get("/sessions").json.size(), 3u);
}

TEST_F(SessionsApi, ListDropsSessionsRemovedByHand) {
    const std::string gone = create()["id"];
    create(brief("Kept"));
    // Removes the directory behind the app's back. The list leaves that session out rather than
    // failing.
    fs::remove_all(h.data_dir() / "sessions" / gone);
    const auto rows = h.get("/sessions").json;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["title"], "Kept");
}

TEST_F(SessionsApi, RunningStreamBlocksDeletion) {
    const json s = create();
    const std::string id = s["id"];
    store().create_stream(id, {{"id", "followup"}, {"status", "idle"}});
    // App state is changed on the loop thread, which is where the routes read it.
    h.on_loop([&] {
        // The hook reports only the "followup" stream of this session as running, so the refusal
        // must come from that stream and not from "main".
        h.app().state().is_stream_running = [id](std::string_view session, std::string_view stream) {
            return session == id && stream == "followup";
        };
    });
    const HttpResult r = h.del("/sessions/" + id + "?confirm=0001");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(detail(r), "Session " + id + " has a running stream (followup). Stop it before deleting.");
    // The 409 leaves the session on disk.
    EXPECT_TRUE(store().session_exists(id));
    // Once the hook is cleared, the same confirmed delete goes through.
    h.on_loop([&] { h.app().state().is_stream_running = nullptr; });
    EXPECT_EQ(h.del("/sessions/" + id + "?confirm=0001").status, 204);
}

TEST_F(SessionsApi, ComplianceLock) {
    // Created before the preference exists, so it becomes locked once the preference is switched
    // on.
    const std::string plain = create()["id"];
    require_mandatsmodus(true);

    HttpResult r = h.post("/sessions", brief());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r),
              "Your preferences require every session to run in Mandatsmodus (compliance.mandatsmodus_required=true). "
              "This session was created without it. Re-submit with mandatsmodus=true or change the preference in "
              "Settings.");

    json body = brief("Private");
    body["mandatsmodus"] = true;
    // The mapping is stored next to the session. It also yields a second audit entry that counts
    // its entities, which is 1 here.
    body["privacy_mapping"] = {{"version", 1}, {"entities", {{"Anna", "PERSON_01"}}}};
    r = h.post("/sessions", body, AGENT);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string locked_free = r.json["id"];
    EXPECT_EQ(r.json["mandatsmodus"], true);
    EXPECT_EQ(store().load_privacy_mapping(locked_free).value()["entities"]["Anna"], "PERSON_01");
    const auto entries = audit(locked_free);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["event_type"], "mandatsmodus.approved");
    EXPECT_EQ(entries[1]["data"]["mapping_entity_count"], 1);
    EXPECT_EQ(entries[1]["data"]["sanitized_topic_preview"], "Which plan?");

    // Reuses the otherwise valid privacy body, so only the mapping's type can cause this 400.
    body["privacy_mapping"] = "not a mapping";
    r = h.post("/sessions", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r), "Invalid privacy_mapping payload: A privacy mapping must be a JSON object");

    // Only the session created before the preference is locked. The Mandatsmodus one and the
    // refused attempts do not appear as locked.
    for (const json& row : h.get("/sessions").json)
        EXPECT_EQ(row["compliance_locked"], row["id"] == plain) << row.dump();

    r = h.put("/sessions/" + plain, {{"title", "x"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r),
              "This session is compliance-locked and read-only: your preferences require Mandatsmodus, and this session "
              "was created without it. Duplicate it into a fresh Mandatsmodus session if you need to keep working on "
              "this topic.");
    // The lock also covers compliant sessions: switching their mode off is refused.
    r = h.put("/sessions/" + locked_free, {{"mandatsmodus", false}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r),
              "Your preferences require every session to run in Mandatsmodus. This edit would turn it off. Change the "
              "preference in Settings first, or keep mandatsmodus=true.");

    // Duplicating and deleting stay allowed on a locked session; only edits are blocked. It is the
    // first session, so its confirm token is 0001.
    EXPECT_EQ(h.post("/sessions/" + plain + "/duplicate").status, 200);
    EXPECT_EQ(h.del("/sessions/" + plain + "?confirm=0001").status, 204);
}

TEST_F(SessionsApi, EditingIsRefusedWhileRunningOnly) {
    const std::string id = create()["id"];
    // Each running phase status refuses edits, and the error names that status.
    for (const char* status : {"phase1", "phase3", "phase5"}) {
        store().update_session(id, {{"status", status}});
        const HttpResult r = h.put("/sessions/" + id, {{"title", "x"}});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(detail(r), std::string("Cannot edit session in status '") + status + "'. Stop it first, then edit.");
    }
    // A clarification pause has ended the run: the user answers by editing the brief.
    store().update_session(id, {{"status", "clarification_pause"}});
    // A clarification pause does not refuse edits, so the answer lands in the stored brief.
    const HttpResult answered = h.put("/sessions/" + id, {{"constraints", "Budget under 2 million."}});
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(store().load_session(id)["constraints"], "Budget under 2 million.");
}

// Wrong kinds, values out of range and bodies that are not JSON: 400 naming the field, nothing written.
TEST_F(SessionsApi, BadCreateBodiesAnswer400NamingTheField) {
    struct Case {
        std::string body;
        std::string detail;
    };
    // Copies the valid brief, replaces one key and serialises the result, so each case breaks
    // exactly one field.
    const auto with = [](const char* key, json value) {
        json b = brief();
        b[key] = std::move(value);
        return b.dump();
    };
    json no_goal = brief();
    no_goal.erase("goal");
    // Two hundred opening brackets followed by two hundred closing ones make a valid but deeply
    // nested array. It is placed inside custom_models to trip the depth limit.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    // A whitespace-only title and a null topic count as missing, just like an absent goal. A
    // non-integer count echoes the value as JSON, so 1e300 shows as 1e+300.
    const std::vector<Case> cases = {
        {"{oops", "Request body is not valid JSON"},
        {"[1, 2]", "Request body must be a JSON object"},
        {with("title", "   "), "Missing field 'title'"},
        {with("topic", nullptr), "Missing field 'topic'"},
        {no_goal.dump(), "Missing field 'goal'"},
        {with("title", 5), "title must be a string"},
        {with("constraints", json::array()), "constraints must be a string"},
        {with("copies_per_provider", 6), "copies_per_provider must be 1-5, got 6"},
        {with("copies_per_provider", 0), "copies_per_provider must be 1-5, got 0"},
        {with("copies_per_provider", "abc"), "copies_per_provider must be an integer, got \"abc\""},
        {with("copies_per_provider", 2.5), "copies_per_provider must be an integer, got 2.5"},
        {with("copies_per_provider", true), "copies_per_provider must be an integer, got true"},
        {with("copies_per_provider", 1e300), "copies_per_provider must be an integer, got 1e+300"},
        {with("role_preset_ids", 5), "role_preset_ids must be a list of strings"},
        {with("custom_roles", json{"a", 1}), "custom_roles[1] must be a string"},
        {with("custom_models", json{1}), "custom_models[0] must be an object"},
        {with("directive_preset_ids", "lang_de"), "directive_preset_ids must be a list of strings"},
        {with("custom_models", json::parse("[{\"x\": " + deep + "}]")), "Request body is nested too deeply"},
    };
    for (const Case& c : cases) {
        // The raw text is sent with a JSON content type, so malformed bodies reach the server
        // unchanged.
        const HttpResult r = h.request("POST", "/sessions", c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
        EXPECT_EQ(detail(r), c.detail) << c.body.substr(0, 80);
    }
    // None of the refused bodies left a session behind.
    EXPECT_TRUE(store().list_session_ids().empty());

    // Numeric text converts; unknown keys are ignored; flags go by truthiness.
    json ok = brief();
    // Numeric text with spaces around it becomes 3. Flags follow truthiness: a non-empty string is
    // true and an empty array is false. Unknown keys are dropped.
    ok["copies_per_provider"] = " 3 ";
    ok["fast_mode"] = "yes";
    ok["deep_reasoning"] = json::array();
    ok["unknown"] = {{"x", 1}};
    const json created = create(ok);
    EXPECT_EQ(created["copies_per_provider"], 3);
    EXPECT_EQ(created["fast_mode"], true);
    EXPECT_EQ(created["deep_reasoning"], false);
    EXPECT_FALSE(created.contains("unknown"));
}

TEST_F(SessionsApi, BadEditDuplicateAndQueryValuesAnswer400) {
    const std::string id = create()["id"];
    struct Case {
        std::string method, target, body, detail;
    };
    // On an edit, a null title is a type error, unlike a null constraints, which clears the field.
    // Query values are quoted in their messages with single quotes.
    const std::vector<Case> cases = {
        {"PUT", "/sessions/" + id, "not json", "Request body is not valid JSON"},
        {"PUT", "/sessions/" + id, R"({"title": null})", "title must be a string"},
        {"PUT", "/sessions/" + id, R"({"copies_per_provider": 9})", "copies_per_provider must be 1-5, got 9"},
        {"PUT", "/sessions/" + id, R"({"custom_directives": {"a": 1}})", "custom_directives must be a list of strings"},
        {"POST", "/sessions/" + id + "/duplicate", R"({"title": 42})", "title must be a string"},
        {"POST", "/sessions/" + id + "/duplicate", R"({"copies_per_provider": [1]})",
         "copies_per_provider must be an integer, got [1]"},
        {"GET", "/sessions?limit=many", "", "limit must be an integer, got 'many'"},
        {"GET", "/sessions?limit=-1", "", "limit must be 0 or more, got -1"},
        {"GET", "/sessions/cost-preview?max_rounds=x", "", "max_rounds must be an integer, got 'x'"},
    };
    for (const Case& c : cases) {
        const HttpResult r = h.request(c.method, c.target, c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 400) << c.method << " " << c.target << " " << c.body;
        EXPECT_EQ(detail(r), c.detail) << c.method << " " << c.target << " " << c.body;
    }
    // Still one session, and still only its creation audited: refused edits and duplicates write
    // nothing.
    EXPECT_EQ(store().list_session_ids().size(), 1u);
    EXPECT_EQ(audit(id).size(), 1u);
}

TEST_F(SessionsApi, UnknownSessionsAnswer404) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/sessions/NOPE"},
             {"GET", "/sessions/NOPE/delete-preview"},
             {"DELETE", "/sessions/NOPE?confirm=NOPE"},
             {"PUT", "/sessions/NOPE"},
             {"POST", "/sessions/NOPE/duplicate"}}) {
        // PUT and POST get a valid empty object, so the only thing left to cause the answer is the
        // missing session.
        const HttpResult r = h.request(method, target, method == "GET" || method == "DELETE" ? "" : "{}");
        EXPECT_EQ(r.status, 404) << method << " " << target;
        EXPECT_EQ(detail(r), "Session NOPE not found") << method << " " << target;
    }
    // A record that cannot be decoded is not found either, never a server error.
    fs::create_directories(h.data_dir() / "sessions" / "BROKEN");
    std::ofstream(h.data_dir() / "sessions" / "BROKEN" / "session.json") << "{not json";
    EXPECT_EQ(h.get("/sessions/BROKEN").status, 404);
    EXPECT_EQ(h.get("/sessions").json.size(), 0u);
}

TEST(SessionsStartup, SessionsWithoutShortIdAreNumberedAtStart) {
    test::HarnessOptions options;
    // Runs before the app starts, so the record already exists at startup without a short id.
    options.before_start = [](App& app) {
        app.state().store->create_session({{"id", "LEGACY"}, {"title", "Old"}, {"topic", "q"}, {"status", "concluded"},
                                           {"created_at", "2024-01-01T00:00:00.000Z"},
                                           {"updated_at", "2024-01-01T00:00:00.000Z"}});
    };
    AppHarness h(options);
    const auto rows = h.get("/sessions").json;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["short_id"], "0001");
    // The number given at startup is also written back to the stored record.
    EXPECT_EQ(Persistence(h.data_dir()).load_session("LEGACY")["short_id"], "0001");
}

TEST_F(SessionsApi, CostPreviewClampsCopiesButEchoesThem) {
    // The panel size of a created session reflects the configured panel with one copy per
    // provider.
    const std::size_t configured = create()["panel_size"];
    const HttpResult r = h.get("/sessions/cost-preview?copies_per_provider=9&max_rounds=4");
    ASSERT_EQ(r.status, 200) << r.body;
    // The copies value is clamped to 5 for the estimate but echoed as 9. For example, a 3-seat
    // panel gives 15.
    EXPECT_EQ(r.json["panel_size"], configured * 5);
    EXPECT_EQ(r.json["copies_per_provider"], 9);
    EXPECT_EQ(r.json["max_rounds"], 4);
    EXPECT_TRUE(r.json.contains("estimate"));
}

}  // namespace
}  // namespace qv
