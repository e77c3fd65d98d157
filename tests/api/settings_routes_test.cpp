// The /settings routes through the whole application: the override file, key storage and tests
// against the vendor fakes, verify and verify-all, status feeds, help and catalogue, the compliance
// flip on running streams, and onboarding from an empty machine to a concluded debate.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "backend/api/orchestrator_runner.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/settings/service_urls.hpp"
#include "tests/fakes/service_fakes.hpp"
#include "tests/fakes/voyage_fake.hpp"
#include "tests/fakes/word_encoder.hpp"
#include "tests/support/debate_rig.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::AppHarness;
using test::HttpResult;

// Reads the whole file as bytes. It is used to compare the settings file before and after a
// refused save, and to search the log for a key.
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Points a service's base URL at a fake for the life of the object.
class Pointed {
public:
    // Keeps the variable's name so the destructor clears the same variable. Clearing means
    // unsetting it, not restoring an earlier value.
    Pointed(Service service, const std::string& url) : var_(service_endpoint(service).env_var) {
        qv::set_env(var_.c_str(), url);
    }
    ~Pointed() { qv::set_env(var_.c_str(), std::nullopt); }

private:
    std::string var_;
};

// The app with the rig's vendors (Anthropic and OpenAI behind the scripted panel), Google, Mistral,
// Voyage, Tavily, Brave and Pushover fakes, and no key stored.
class SettingsRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A scale of zero removes the waits between retries for the whole suite.
        set_retry_wait_scale(0.0);
        fakes::use_word_encoder();
    }
    // Runs after every member is built, so the harness has already started when the stored keys
    // are cleared.
    SettingsRoutes() { test::use_keys({}); }

    test::DebateRig rig;
    fakes::GoogleFake google;
    fakes::MistralFake mistral;
    fakes::VoyageFake voyage;
    fakes::TavilyFake tavily;
    fakes::BraveFake brave;
    fakes::PushoverFake pushover;
    // Declared before the harness, so the base-URL variables are set before the app starts and
    // stay set until after the harness is destroyed.
    Pointed pointed[6] = {{Service::google, google.base_url()},   {Service::mistral, mistral.base_url()},
                          {Service::voyage, voyage.base_url()},   {Service::tavily, tavily.base_url()},
                          {Service::brave, brave.base_url()},     {Service::pushover, pushover.base_url()}};
    AppHarness h;

    std::filesystem::path settings_file() { return h.data_dir() / "config" / "user_settings.yaml"; }
    HttpResult put_key(const std::string& slot, const json& value) {
        return h.put("/settings/keys/" + slot, json{{"value", value}});
    }
};

TEST_F(SettingsRoutes, SavingReplacesTopLevelSectionsAndRefusesInvalidSettings) {
    const json defaults = h.get("/settings").json;
    ASSERT_NE(defaults["consensus"]["max_rounds"], 7);
    // Saving the consensus section first lets the next save show that sections not sent are kept.
    ASSERT_EQ(h.put("/settings", {{"consensus", {{"max_rounds", 7}, {"threshold", 0.9}}}}).json["status"], "saved");
    HttpResult saved = h.put("/settings", {{"ui", {{"theme", "light"}}}});
    EXPECT_EQ(saved.json, (json{{"status", "saved"}, {"stopped_streams", json::array()}}));
    json config = h.get("/settings").json;
    EXPECT_EQ(config["ui"]["theme"], "light");
    EXPECT_EQ(config["consensus"]["max_rounds"], 7);  // the other stored section stays

    // A section sent with one field replaces the stored section whole.
    ASSERT_EQ(h.put("/settings", {{"consensus", {{"threshold", 0.8}}}}).status, 200);
    config = h.get("/settings").json;
    EXPECT_EQ(config["consensus"]["threshold"], 0.8);
    EXPECT_EQ(config["consensus"]["max_rounds"], defaults["consensus"]["max_rounds"]);

    // A refused save leaves the file byte for byte unchanged, and the stored threshold still reads
    // 0.8.
    const std::string before = read_text(settings_file());
    HttpResult refused = h.put("/settings", {{"consensus", {{"threshold", 1.5}}}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.json["detail"].get<std::string>().starts_with("Invalid settings:")) << refused.body;
    EXPECT_EQ(read_text(settings_file()), before);
    EXPECT_EQ(h.get("/settings").json["consensus"]["threshold"], 0.8);

    EXPECT_EQ(h.put("/settings", json::array({1})).status, 400);  // not an object
}

TEST_F(SettingsRoutes, KeyRoutesStoreOnlyKeysThatPassTheirTest) {
    google.expect_key("g-key-1");
    // The message lists the supported slots sorted by name. DELETE and verify name only the
    // unknown slot.
    HttpResult unknown = put_key("acme", "x");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json["detail"],
              "Unknown provider 'acme'. Supported: ['anthropic', 'brave', 'google', 'mistral', 'openai', "
              "'pushover_token', 'pushover_user', 'tavily', 'voyage']");
    EXPECT_EQ(h.del("/settings/keys/acme").json["detail"], "Unknown provider 'acme'");
    EXPECT_EQ(h.post("/settings/keys/acme/verify").json["detail"], "Unknown provider 'acme'");

    struct Refusal {
        const char* method;
        const char* path;
        json body;
        const char* detail;
    };
    const Refusal refusals[] = {
        {"PUT", "/settings/keys/google", json{{"value", "  "}}, "Empty key"},
        {"PUT", "/settings/keys/google", json::object(), "Empty key"},
        {"POST", "/settings/keys/google/test", json{{"value", ""}}, "Empty key"},
        {"PUT", "/settings/keys/google", json{{"value", "g-key\r\nX-Evil: 1"}}, "Key contains control characters"},
        {"POST", "/settings/keys/google/test", json{{"value", "g\x01key"}}, "Key contains control characters"},
    };
    for (const auto& r : refusals) {
        HttpResult answer = h.request(r.method, r.path, r.body.dump(), {{"Content-Type", "application/json"}});
        EXPECT_EQ(answer.status, 400) << r.path << " " << r.body;
        EXPECT_EQ(answer.json["detail"], r.detail);
    }
    EXPECT_EQ(put_key("google", 42).status, 400);  // not a text
    EXPECT_EQ(google.models_list_requests().size(), 0u);

    // Testing stores nothing; a rejected key is not stored; a good one is.
    EXPECT_EQ(h.post("/settings/keys/google/test", {{"value", "g-key-1"}}).json["valid"], true);
    EXPECT_EQ(h.get("/settings/keys").json["google"], false);
    // The fake accepts only g-key-1, so this key is rejected and not saved.
    HttpResult rejected = put_key("google", "g-key-2");
    EXPECT_EQ(rejected.json, (json{{"saved", false}, {"valid", false}, {"error", "Key rejected by Google AI Studio"}}));
    // Spaces around the key are trimmed before it is tested and stored.
    HttpResult stored = put_key("google", " g-key-1 ");
    EXPECT_EQ(stored.json["saved"], true);
    EXPECT_EQ(stored.json["valid"], true);
    EXPECT_TRUE(stored.json["latency_ms"].is_number_integer());
    EXPECT_EQ(get_key("google"), "g-key-1");
    // One models-list request per check: the test route, the rejected save and the accepted save.
    EXPECT_EQ(google.models_list_requests().size(), 3u);

    json keys = h.get("/settings/keys").json;
    std::vector<std::string> slots;
    for (const auto& [slot, set] : keys.items()) slots.push_back(slot);
    // The key map lists every supported slot in the order of SUPPORTED_PROVIDERS, whether set or
    // not.
    EXPECT_EQ(slots, std::vector<std::string>(SUPPORTED_PROVIDERS.begin(), SUPPORTED_PROVIDERS.end()));
    EXPECT_EQ(keys["google"], true);
    EXPECT_EQ(keys["openai"], false);
    EXPECT_EQ(h.del("/settings/keys/google").json, (json{{"deleted", true}}));
    // Deleting an absent key is not an error; it only reports false.
    EXPECT_EQ(h.del("/settings/keys/google").json, (json{{"deleted", false}}));
}

TEST_F(SettingsRoutes, VerifyDerivesItsStatusFromWhatTheValidatorSaw) {
    set_key("openai", "o-key");
    // Each slot gets one scripted failure. The comments name the status code the fake replies
    // with, and the table below gives the status verify must derive from it.
    rig.openai.push_models_list(fakes::VendorScript::no_credit());  // 429 insufficient_quota
    set_key("anthropic", "a-key");
    rig.anthropic.expect_key("another-key");  // 401
    set_key("google", "g-key");
    google.expect_key("another-key");  // 400
    set_key("brave", "b-key");
    brave.expect_key("another-key");  // 422
    set_key("pushover_token", "p-token-0123456789abcdefghi");
    pushover.push(fakes::FakeReply::json(401, R"({"status":0,"errors":["application token is invalid"]})"));
    set_key("tavily", "t-key");
    tavily.push(fakes::FakeReply::json(500, "{}"));
    // No failure is scripted for this slot, so its fake's default reply makes the check pass.
    set_key("mistral", "m-key");

    struct Case {
        const char* slot;
        const char* status;
    };
    const Case cases[] = {{"openai", "quota"},   {"anthropic", "invalid"},      {"google", "invalid"},
                          {"brave", "invalid"},  {"pushover_token", "invalid"}, {"tavily", "unknown"},
                          {"mistral", "valid"},  {"voyage", "not_set"}};
    for (const auto& c : cases) {
        HttpResult r = h.post(std::string("/settings/keys/") + c.slot + "/verify");
        EXPECT_EQ(r.json["status"], c.status) << c.slot << " " << r.body;
        // valid is true only when the status is "valid"; quota and unknown count as not valid.
        EXPECT_EQ(r.json["valid"], std::string(c.status) == "valid");
    }
    EXPECT_EQ(h.post("/settings/keys/voyage/verify").json,
              (json{{"provider", "voyage"},
                    {"status", "not_set"},
                    {"valid", false},
                    {"error", "No key stored for this provider."},
                    {"latency_ms", 0}}));
    // A slot with no stored key is answered without contacting its service.
    EXPECT_EQ(voyage.requests().size(), 0u);
}

TEST_F(SettingsRoutes, VerifyAllTestsEverySlotAtOnce) {
    for (auto slot : {"openai", "google", "mistral", "tavily"}) set_key(slot, std::string(slot) + "-key");
    // No answer leaves before all four requests have arrived: one after another, they could not.
    auto all_in_flight = std::make_shared<fakes::Rendezvous>(4);
    fakes::VendorScript held = fakes::VendorScript::answer("");
    held.rendezvous = all_in_flight;
    rig.openai.push_models_list(held);
    google.push_models_list(held);
    mistral.push_models_list(held);
    fakes::FakeReply held_search = fakes::FakeReply::json(200, R"({"results":[]})");
    held_search.rendezvous = all_in_flight;
    tavily.push(held_search);

    json all = h.post("/settings/keys/verify-all").json;
    std::vector<std::string> slots;
    // Every supported slot appears in the result, including the ones with no key, which read
    // not_set.
    for (const auto& [slot, reply] : all.items()) slots.push_back(slot);
    EXPECT_EQ(slots, std::vector<std::string>(SUPPORTED_PROVIDERS.begin(), SUPPORTED_PROVIDERS.end()));
    for (auto slot : {"openai", "google", "mistral", "tavily"}) EXPECT_EQ(all[slot]["status"], "valid") << slot;
    EXPECT_EQ(all["anthropic"]["status"], "not_set");
    EXPECT_TRUE(all_in_flight->met()) << "the four tests did not run side by side";
}

TEST_F(SettingsRoutes, TheKeyReachesNoReplyLogOrError) {
    const std::string key = "sk-live-SECRET-0123456789";
    // The vendor's error body contains the key itself, so any echo of the body into the reply
    // would leak it.
    rig.openai.push_models_list(fakes::VendorScript::raw(500, R"({"error":"key )" + key + R"( is broken"})"));
    HttpResult echoed = put_key("openai", key);
    EXPECT_EQ(echoed.json["saved"], false);
    EXPECT_TRUE(echoed.json["error"].get<std::string>().starts_with("Unexpected status 500: ")) << echoed.body;

    // Port 9 on loopback makes the connection fail. Its destructor runs at the end of the test,
    // after the fixture's own pointer was set.
    Pointed nowhere(Service::pushover, "http://127.0.0.1:9");
    HttpResult refused = h.post("/settings/keys/pushover_token/test", {{"value", key}});
    EXPECT_TRUE(refused.json["error"].get<std::string>().starts_with("Unexpected error: HttpConnectError")) << refused.body;

    // The key must not appear in either reply body or anywhere in the application log.
    for (const auto& text : {echoed.body, refused.body, read_text(h.log_file())})
        EXPECT_EQ(text.find(key), std::string::npos) << text;
}

TEST_F(SettingsRoutes, StatusCheckHelpAndCatalogue) {
    fakes::StatusFeedFake feeds[6];
    const Service services[] = {Service::anthropic_status, Service::openai_status, Service::tavily_status,
                                Service::brave_status,     Service::voyage_status, Service::google_cloud_status};
    std::vector<std::unique_ptr<Pointed>> pointed_feeds;
    // One feed per status service. Index 1 is the openai_status feed, which gets the "minor"
    // summary; the others keep "none".
    for (int i = 0; i < 6; ++i) pointed_feeds.push_back(std::make_unique<Pointed>(services[i], feeds[i].base_url()));
    feeds[1].set_summary("minor", "Elevated error rates");
    // GET and POST answer alike. Only services with a status feed are reported, so there is no
    // mistral entry.
    for (const char* method : {"GET", "POST"}) {
        json status = h.request(method, "/settings/status-check").json;
        EXPECT_EQ(status.size(), 6u);
        EXPECT_EQ(status["openai"]["indicator"], "minor");
        EXPECT_EQ(status["google"]["indicator"], "none");
        EXPECT_FALSE(status.contains("mistral"));
    }

    json cards = h.get("/settings/help").json;
    std::vector<std::string> order;
    for (const auto& card : cards) order.push_back(card["provider"]);
    // Help cards come in this fixed order, not in the alphabetical order of the slots.
    EXPECT_EQ(order, (std::vector<std::string>{"anthropic", "google", "openai", "tavily", "voyage", "brave", "mistral",
                                               "pushover_token", "pushover_user"}));
    json brave_card = h.get("/settings/help/brave").json;
    std::vector<std::string> fields;
    for (const auto& [field, value] : brave_card.items()) fields.push_back(field);
    EXPECT_EQ(fields, (std::vector<std::string>{"provider", "display_name", "mandatory", "what_is_this",
                                                "where_to_get_it", "cost_note", "rate_limits", "status_page",
                                                "troubleshooting"}));
    EXPECT_EQ(brave_card["troubleshooting"][0], "401: invalid key");
    // A card with no status page carries an empty string rather than leaving the field out.
    EXPECT_EQ(h.get("/settings/help/pushover_user").json["status_page"], "");
    HttpResult missing = h.get("/settings/help/acme");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json["detail"], "No help for 'acme'");

    json catalogue = h.get("/settings/catalog").json;
    EXPECT_EQ(catalogue["voyage"][0]["id"], "voyage-3-large");
    EXPECT_EQ(catalogue.size(), 5u);
}

// Three seats on the rig's vendors, at most two rounds.
const json RIG_SETTINGS = {
    {"panel",
     json::array({json{{"name", "Strategist"}, {"provider", "anthropic"}, {"model", "claude-sonnet-4-6"},
                       {"role", "You are a strategist."}},
                  json{{"name", "Empiricist"}, {"provider", "openai"}, {"model", "gpt-5"},
                       {"role", "You are an empiricist."}},
                  json{{"name", "Skeptic"}, {"provider", "anthropic"}, {"model", "claude-sonnet-4-6"},
                       {"role", "You are a skeptic."}}})},
    {"moderator", {{"clarification_pause_enabled", false}}},
    {"consensus", {{"max_rounds", 2}, {"threshold", 1.0}, {"saturation_window", 0}}},
};

// Returns the new session's id. It expects a 200 but carries on if the create fails.
std::string create_session(AppHarness& h, bool mandatsmodus) {
    HttpResult r = h.post("/sessions", {{"title", "Bridge"},
                                        {"topic", "Should the city build the bridge?"},
                                        {"goal", "Decide"},
                                        {"mandatsmodus", mandatsmodus}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["id"];
}

// Reads a session's phase channel until its status is `last`; false when the channel went quiet.
bool wait_for_status(test::WsClient& phase, const std::string& last) {
    // Status events are the ones without a "kind" field; others are skipped. A silence of 30
    // seconds ends the wait with false.
    for (;;) {
        std::optional<std::string> text = phase.read_text(30s);
        if (!text) return false;
        json event = json::parse(*text);
        if (!event.contains("kind") && event.value("status", "") == last) return true;
    }
}

TEST_F(SettingsRoutes, OnboardingFromAnEmptyMachineToAConcludedDebate) {
    json status = h.get("/settings/onboarding-status").json;
    EXPECT_EQ(status["needs_config_file"], true);
    EXPECT_EQ(status["needs_keys"], true);
    // Mandatory slots are listed in this order; optional ones such as mistral only show up in
    // key_status.
    EXPECT_EQ(status["missing_mandatory_keys"], json::array({"anthropic", "openai", "google", "voyage", "tavily"}));
    EXPECT_EQ(status["key_status"]["mistral"], false);

    rig.anthropic.expect_key("a-key");
    // The key test for this slot uses up this one scripted answer, which is why its fake has seen
    // exactly one request afterwards.
    rig.anthropic.push(fakes::VendorScript::answer("ok"));  // the key test's one-token answer
    rig.openai.expect_key("o-key");
    google.expect_key("g-key");
    voyage.expect_key("v-key");
    tavily.expect_key("t-key");
    const std::pair<const char*, const char*> keys[] = {
        {"anthropic", "a-key"}, {"openai", "o-key"}, {"google", "g-key"}, {"voyage", "v-key"}, {"tavily", "t-key"}};
    for (const auto& [slot, key] : keys) {
        HttpResult stored = put_key(slot, key);
        EXPECT_EQ(stored.json["saved"], true) << slot << " " << stored.body;
        // After the second save, the missing list has shrunk to the three slots still to store.
        if (std::string_view(slot) == "openai") {
            status = h.get("/settings/onboarding-status").json;
            EXPECT_EQ(status["missing_mandatory_keys"], json::array({"google", "voyage", "tavily"}));
        }
    }
    EXPECT_EQ(rig.anthropic.request_count(), 1u);
    EXPECT_EQ(voyage.requests().size(), 1u);
    EXPECT_EQ(tavily.request_count(), 1u);

    // Saving any settings creates the override file, which clears needs_config_file.
    ASSERT_EQ(h.put("/settings", RIG_SETTINGS).json["status"], "saved");
    EXPECT_TRUE(std::filesystem::exists(settings_file()));
    status = h.get("/settings/onboarding-status").json;
    EXPECT_EQ(status["needs_config_file"], false);
    EXPECT_EQ(status["needs_keys"], false);
    EXPECT_EQ(status["missing_mandatory_keys"], json::array());

    const std::string id = create_session(h, false);
    auto phase = h.websocket("/ws/" + id + "/phase");
    // The debate runs on the keys just stored. Every request to the anthropic fake carries the
    // saved key.
    ASSERT_EQ(h.post("/sessions/" + id + "/run").json["started"], true);
    EXPECT_TRUE(wait_for_status(*phase, "concluded"));
    for (const auto& request : rig.anthropic.requests()) EXPECT_EQ(request.key, "a-key");
}

TEST_F(SettingsRoutes, TurningComplianceOnStopsOnlyNormalStreams) {
    test::use_keys({"anthropic", "openai"});
    ASSERT_EQ(h.put("/settings", RIG_SETTINGS).status, 200);
    // Every Phase 1 position of the Strategist stays unanswered, so both runs wait in Phase 1.
    fakes::SeatScript hanging;
    hanging.position.failure = fakes::Failure::hang;
    rig.panel.set_seat("Strategist", hanging);

    const std::string normal = create_session(h, false);
    const std::string private_one = create_session(h, true);
    auto normal_phase = h.websocket("/ws/" + normal + "/phase");
    auto private_phase = h.websocket("/ws/" + private_one + "/phase");
    ASSERT_EQ(h.post("/sessions/" + normal + "/run").json["started"], true);
    // Started through the runner: the run route keeps privacy-mode starts for the privacy gate.
    RunRequest request;
    request.session_id = private_one;
    request.stream_id = "main";
    request.topic = "Should the city build the bridge?";
    request.goal = "Decide";
    const bool started = h.await_on_loop([&] { return h.app().state().runner->start(request); });
    ASSERT_TRUE(started);
    // Both runs are confirmed to be in phase1 before the flip, so the stop can only come from the
    // settings change.
    ASSERT_TRUE(wait_for_status(*normal_phase, "phase1"));
    ASSERT_TRUE(wait_for_status(*private_phase, "phase1"));
    const json normal_before = h.get("/sessions/" + normal).json;
    const json private_before = h.get("/sessions/" + private_one).json;

    HttpResult flipped = h.put("/settings", {{"compliance", {{"mandatsmodus_required", true}}}});
    // Only the normal session's stream is listed and stopped; the Mandatsmodus run keeps going.
    EXPECT_EQ(flipped.json["stopped_streams"], json::array({json{{"session_id", normal}, {"stream_id", "main"}}}));
    EXPECT_FALSE(h.on_loop([&] { return h.app().state().runner->is_running(normal, "main"); }));
    EXPECT_TRUE(h.on_loop([&] { return h.app().state().runner->is_running(private_one, "main"); }));
    // Stopping a stream leaves the stored session status as it was before the flip.
    EXPECT_EQ(h.get("/sessions/" + normal).json["status"], normal_before["status"]);
    EXPECT_EQ(h.get("/sessions/" + private_one).json["status"], private_before["status"]);

    // Already on: nothing more to stop.
    EXPECT_EQ(h.put("/settings", {{"compliance", {{"mandatsmodus_required", true}}}}).json["stopped_streams"],
              json::array());
    EXPECT_TRUE(h.on_loop([&] { return h.app().state().runner->is_running(private_one, "main"); }));
}

}  // namespace
}  // namespace qv
