// The preset and pricing routes over real sockets: listings, lookups, user presets saved and
// deleted (and refused), bounds of the estimate queries, and a session's own panel priced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/main.hpp"
#include "tests/support/app_harness.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::HttpResult;

// Each test starts a fresh default app and talks to it over real sockets.
class PresetRoutes : public ::testing::Test {
protected:
    AppHarness h;
    // User presets are saved as JSON files in this folder under the data folder.
    fs::path config() { return h.data_dir() / "config"; }
    std::string detail(const HttpResult& r) { return r.json.is_object() ? r.json.value("detail", "") : r.body; }
    void expect_error(const HttpResult& r, int status, const std::string& text) {
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(detail(r), text);
    }
};

TEST_F(PresetRoutes, BuiltinListingsAndLookups) {
    const HttpResult roles = h.get("/presets/roles");
    ASSERT_EQ(roles.status, 200);
    // With no user presets the listing holds exactly the 118 built-ins, first and last checked by
    // id.
    ASSERT_EQ(roles.json.size(), 118u);
    EXPECT_EQ(roles.json.front()["id"], "doctor_general");
    EXPECT_EQ(roles.json.back()["id"], "undertaker");
    for (const json& r : roles.json) EXPECT_EQ(r["is_user_preset"], false);
    std::vector<std::string> keys;
    const json groups = h.get("/presets/roles/by-category").json;
    for (const auto& [key, value] : groups.items()) keys.push_back(key);
    // The expected order is not alphabetical, so the test relies on the reply keeping the server's
    // category order.
    EXPECT_EQ(keys, (std::vector<std::string>{"medical", "legal", "technical", "scientific", "creative", "humanities",
                                              "social", "cultural", "business", "arts"}));
    EXPECT_EQ(h.get("/presets/roles/tax_advisor").json["display_name"], "Steuerberater");
    expect_error(h.get("/presets/roles/nope"), 404, "Role preset 'nope' not found");
    EXPECT_EQ(h.get("/presets/domains").json.size(), 11u);
    // The directive listing also answers under the /api prefix.
    EXPECT_EQ(h.get("/api/presets/directives").json.size(), 21u);
    EXPECT_EQ(h.get("/presets/directives/by-category").json["language"].size(), 3u);
    expect_error(h.get("/presets/directives/nope"), 404, "Directive preset 'nope' not found");
}

TEST_F(PresetRoutes, UserRolePresetsSavedReplacedAndDeleted) {
    const HttpResult saved = h.post("/presets/roles", {{"id", "surgeon"}, {"display_name", "Mein Chirurg"}, {"prompt", "p"}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    // Fields left out of the save are filled in: category becomes "custom" and short_description
    // becomes empty.
    EXPECT_EQ(saved.json, (json{{"id", "surgeon"}, {"display_name", "Mein Chirurg"}, {"category", "custom"},
                                {"short_description", ""}, {"prompt", "p"}}));
    const json listed = h.get("/presets/roles").json;
    // A user preset that reuses a built-in id is listed as its own entry at the end, so the count
    // rises to 119.
    ASSERT_EQ(listed.size(), 119u);
    EXPECT_EQ(listed[118]["display_name"], "Mein Chirurg");
    EXPECT_EQ(listed[118]["is_user_preset"], true);
    EXPECT_EQ(listed[2]["is_user_preset"], true);  // the built-in shares the id
    // A lookup by the shared id still returns the built-in text, "Chirurg", not the user's "Mein
    // Chirurg".
    EXPECT_EQ(h.get("/presets/roles/surgeon").json["display_name"], "Chirurg");
    EXPECT_EQ(h.get("/presets/roles/by-category").json["custom"].size(), 1u);

    EXPECT_EQ(h.del("/presets/roles/surgeon").json, (json{{"status", "deleted"}, {"id", "surgeon"}}));
    EXPECT_EQ(h.get("/presets/roles").json.size(), 118u);
    // Once the user copy is gone, deleting the id again answers 403, the same answer as for an id
    // that never existed.
    expect_error(h.del("/presets/roles/surgeon"), 403, "Cannot delete a built-in preset");
    expect_error(h.del("/presets/roles/nowhere"), 403, "Cannot delete a built-in preset");
}

TEST_F(PresetRoutes, BadSavesAreRefusedAndAnUnreadableFileIsLeftAlone) {
    expect_error(h.post("/presets/roles", {{"id", "a"}, {"prompt", "p"}}), 400, "Missing required fields: display_name");
    expect_error(h.post("/presets/roles", {{"id", "a"}, {"display_name", "A"}, {"prompt", json::array()}}), 400,
                 "prompt must be a string");
    expect_error(h.post("/presets/directives", {{"id", "a"}, {"text", "t"}}), 400, "Missing required fields: label");
    // None of the refused saves created a user role preset file.
    EXPECT_FALSE(fs::exists(config() / "user_role_presets.json"));

    fs::create_directories(config());
    const std::string broken = "[{\"id\": \"x\", \"label\": \"X\", \"text\": \"t\"}, oops";
    // A directive file that is not valid JSON is written by hand to see how listing and saving
    // react.
    std::ofstream(config() / "user_directive_presets.json") << broken;
    // The listing skips the unreadable file and still shows the 21 built-ins.
    EXPECT_EQ(h.get("/presets/directives").json.size(), 21u);
    const HttpResult refused = h.post("/presets/directives", {{"id", "b"}, {"label", "B"}, {"text", "t"}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(detail(refused).find("user_directive_presets.json"), std::string::npos) << detail(refused);
    std::stringstream kept;
    kept << std::ifstream(config() / "user_directive_presets.json").rdbuf();
    // The refused save left the broken bytes exactly as they were, rather than overwriting them
    // with a fresh list.
    EXPECT_EQ(kept.str(), broken);
}

TEST_F(PresetRoutes, PricingQueriesAreBoundedAndNamed) {
    const HttpResult page = h.get("/pricing/estimate");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json["estimates"].size(), 14u);
    EXPECT_EQ(page.json["assumptions"]["chars"], 2700);
    // Unknown and empty model names are dropped from the filter, so one estimate remains.
    EXPECT_EQ(h.get("/pricing/estimate?models=gpt-5&models=nope&models=").json["estimates"].size(), 1u);
    EXPECT_EQ(h.get("/pricing/estimate-scenario?panel_size=3&rounds=10").json["scenario"]["calls_total"], 54);
    const HttpResult catalog = h.get("/pricing/catalog");
    EXPECT_TRUE(catalog.json["last_verified"].is_null());
    EXPECT_EQ(catalog.json["models"].size(), 14u);

    const std::pair<std::string, std::string> refusals[] = {
        {"/pricing/estimate?pages=1&chars=500", "Pass only one of ``pages`` / ``chars``."},
        {"/pricing/estimate?pages=0", "pages must be between 0.1 and 500, got 0"},
        {"/pricing/estimate?chars=abc", "chars must be an integer, got 'abc'"},
        {"/pricing/estimate?input_output_ratio=nan", "input_output_ratio must be a number, got 'nan'"},
        {"/pricing/estimate-scenario?rounds=0", "rounds must be between 1 and 50, got 0"},
        {"/pricing/estimate-scenario?panel_size=13", "panel_size must be between 1 and 12, got 13"},
        {"/pricing/estimate-scenario?fast_mode=maybe", "fast_mode must be a boolean, got 'maybe'"},
        {"/pricing/estimate-session/NOPE?rounds=51", "rounds must be between 1 and 50, got 51"},
    };
    for (const auto& [target, text] : refusals) {
        // SCOPED_TRACE tags any failure with the route that caused it.
        SCOPED_TRACE(target);
        expect_error(h.get(target), 400, text);
    }
}

TEST_F(PresetRoutes, ASessionsOwnPanelIsPriced) {
    expect_error(h.get("/pricing/estimate-session/NOPE"), 404, "Session NOPE not found");
    const HttpResult created = h.post("/sessions", {{"title", "T"}, {"topic", "Q"}, {"goal", "G"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json["id"];
    const HttpResult priced = h.get("/pricing/estimate-session/" + id + "?rounds=4");
    ASSERT_EQ(priced.status, 200) << priced.body;
    EXPECT_EQ(priced.json["session"]["id"], id);
    EXPECT_EQ(priced.json["session"]["rounds_used_for_estimate"], 4);
    // The session estimate prices the panel size stored with the session.
    EXPECT_EQ(priced.json["scenario"]["panel_size"], created.json["panel_size"]);

    // Emptying the stored snapshot makes the session unpriceable, which is a 400 rather than a
    // 404.
    Persistence(h.data_dir()).update_session(id, json{{"panel_snapshot", json::array()}});
    expect_error(h.get("/pricing/estimate-session/" + id), 400,
                 "Session " + id + " has no panel_snapshot — cannot estimate its cost.");
}

}  // namespace
}  // namespace qv
