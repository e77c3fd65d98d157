// A whole debate with tools against the fakes: a seat of each vendor asks, through its own tool
// protocol, for a web search and a URL fetch in Phase 1, and the results reach its turn. The fetch
// goes through the real gates, with the site's name scripted to a public address and that address
// dialled to the loopback fetch target.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>

#include "backend/api/orchestrator_runner.hpp"
#include "backend/api/panel_hooks.hpp"
#include "backend/api/run_launcher.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/keychain.hpp"
#include "backend/tools/url_fetch.hpp"
#include "tests/fakes/fetch_target.hpp"
#include "tests/fakes/panel_responder.hpp"
#include "tests/fakes/service_fakes.hpp"
#include "tests/fakes/word_encoder.hpp"
#include "tests/support/debate_rig.hpp"
#include "tests/tools/scripted_resolver.hpp"
#include "tests/tools/support.hpp"

namespace qv {
namespace {

using test::AppHarness;

const char* const FOUR_VENDOR_PANEL = R"(panel:
  - name: Strategist
    provider: anthropic
    model: claude-sonnet-4-6
    role: You are a strategist.
  - name: Empiricist
    provider: openai
    model: gpt-5
    role: You are an empiricist.
  - name: Generalist
    provider: google
    model: gemini-2.5-pro
    role: You are a generalist.
  - name: Pragmatist
    provider: mistral
    model: mistral-large-latest
    role: You are a pragmatist.
moderator:
  clarification_pause_enabled: false
consensus:
  max_rounds: 1
  threshold: 1.0
  saturation_window: 0
)";

const char* const SITE_ADDRESS = "93.184.216.34";

// Answers a seat's first Phase 1 request that offers tools with two tool calls; everything else
// (the follow-up carrying the results included) goes to the scripted panel.
fakes::VendorResponder tools_first(fakes::ScriptedPanel& panel, std::string page_url) {
    // Shared by every copy of the returned lambda. The set records the system prompts of requests
    // already answered with tool calls, and the mutex guards it against concurrent requests.
    auto asked = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
    auto inner = fakes::panel_responder(panel);
    // Requests are keyed by their system prompt. Each seat has its own role, so each seat is sent
    // tool calls at most once.
    return [asked, inner, page_url](const fakes::VendorRequest& r) -> std::optional<fakes::VendorScript> {
        // Only a request whose JSON body has a "tools" member counts as offering tools. A body
        // that is not an object offers none.
        const bool offers_tools = r.body.is_object() && r.body.contains("tools");
        if (offers_tools && fakes::ScriptedPanel::kind_of(r.system, r.user) == fakes::CallKind::phase1) {
            std::lock_guard lock(asked->first);
            // insert reports false for a prompt it has already seen. The follow-up request, which
            // carries the tool results, then falls through to the scripted panel, so the seat does
            // not loop on tool calls.
            if (asked->second.insert(r.system).second)
                return fakes::VendorScript::tool_calls(
                    {{"call_search", "web_search", {{"query", "bridge costs"}, {"max_results", 3}}},
                     {"call_fetch", "url_fetch", {{"url", page_url}}}});
        }
        return inner(r);
    };
}

class ToolDebate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once for the whole suite, so no test in it sleeps between retries.
        set_retry_wait_scale(0.0);
        fakes::use_word_encoder();
    }

    ToolDebate() {
        // Keys for the four vendors plus the search service, so every seat can run and web_search
        // can call the Tavily fake.
        test::use_keys({"anthropic", "openai", "google", "mistral", "tavily"});
        // The page's host name resolves to SITE_ADDRESS and nothing else, so url_fetch's address
        // checks see that address rather than loopback.
        resolver.answer("bridge-facts.example", {SITE_ADDRESS});
        // Routes a dial to SITE_ADDRESS to the loopback fetch target's port. Any other address
        // shows up in refused(), which the test expects to stay empty.
        dialer.route(asio::ip::make_address(SITE_ADDRESS), target.port());
        const std::string page = "http://bridge-facts.example:" + std::to_string(target.port()) + "/page.html";
        // Each fake gets its own responder, with its own set of prompts already asked, but all of
        // them share one scripted panel.
        for (fakes::VendorFake* fake : std::initializer_list<fakes::VendorFake*>{&anthropic, &openai, &google, &mistral})
            fake->set_responder(tools_first(panel, page));
    }
    // Clears the panel's call hook and the process-wide keychain, so state set for this fixture
    // does not reach the next test.
    ~ToolDebate() override {
        panel.on_call(nullptr);
        set_system_keychain(nullptr);
    }

    // The application with the engine launcher whose url_fetch resolves and dials through the test seams.
    test::HarnessOptions options() {
        test::HarnessOptions o = test::with_user_settings(FOUR_VENDOR_PANEL);
        // Held in a shared_ptr so the before_start lambda can keep it alive. Resolution and
        // dialing go through the scripted resolver and the test dialer instead of the network.
        auto fetch_options = std::make_shared<const UrlFetchOptions>(
            UrlFetchOptions{.resolver = resolver.resolver(), .dial = dialer.dial()});
        // Keeps the earlier before_start and runs it first, so the panel settings are written
        // before the runner is replaced.
        o.before_start = [fetch_options, write_settings = o.before_start](App& app) {
            write_settings(app);
            AppState& state = app.state();
            // tool_loop.backoff_scale of 0 removes waits between tool-loop attempts.
            RunnerSettings settings{
                .config_data_dir = app.options().data_dir,
                .log_file = *app.options().data_dir / "backend.log",
                .hooks = make_runner_panel_hooks(app.options().data_dir),
                .launcher = make_engine_launcher(*state.store, *state.broker,
                                                 EngineLauncherOptions{.pubmed_throttle = state.pubmed_throttle,
                                                                       .tool_loop = {.backoff_scale = 0.0},
                                                                       .url_fetch = fetch_options})};
            // Replaces the application's runner before the app starts, reusing its store and
            // broker, so sessions run with the tool-enabled launcher.
            state.runner = std::make_shared<OrchestratorRunner>(app.io_context().get_executor(), *state.broker,
                                                                *state.store, std::move(settings));
        };
        return o;
    }

    fakes::ScriptedPanel panel;
    fakes::AnthropicFake anthropic;
    fakes::OpenAiFake openai;
    fakes::GoogleFake google;
    fakes::MistralFake mistral;
    fakes::TavilyFake tavily;
    fakes::FetchTarget target;
    fakes::TestDialer dialer;
    test::ScriptedResolver resolver;
    // Each EnvScope points one client at its fake's base URL for as long as the fixture lives.
    test::EnvScope anthropic_url{"QUORVANE_ANTHROPIC_BASE_URL", anthropic.base_url()};
    test::EnvScope openai_url{"QUORVANE_OPENAI_BASE_URL", openai.base_url()};
    test::EnvScope google_url{"QUORVANE_GOOGLE_BASE_URL", google.base_url()};
    test::EnvScope mistral_url{"QUORVANE_MISTRAL_BASE_URL", mistral.base_url()};
    test::EnvScope tavily_url{"QUORVANE_TAVILY_BASE_URL", tavily.base_url()};
    // Declared last because members are built in declaration order. options() reads resolver and
    // dialer, which must already exist, and the harness is destroyed before the fakes it talks to.
    AppHarness h{options()};
};

TEST_F(ToolDebate, EachVendorsSeatSearchesAndFetchesInItsOwnProtocol) {
    // enable_tools is true, so Phase 1 requests carry a "tools" member and tools_first answers
    // them with tool calls.
    const test::HttpResult created = h.post("/sessions", {{"title", "Bridge"},
                                                          {"topic", "Should the city build the bridge?"},
                                                          {"goal", "Decide"},
                                                          {"enable_tools", true}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json["id"];
    ASSERT_EQ(h.post("/sessions/" + id + "/run").json["started"], true);
    // Blocks on the app's loop until the "main" run of this session has finished.
    h.await_on_loop([&] { return h.app().state().runner->wait_finished(id, "main"); });

    const std::pair<const char*, fakes::VendorFake*> vendors[] = {
        {"anthropic", &anthropic}, {"openai", &openai}, {"google", &google}, {"mistral", &mistral}};
    for (const auto& [name, fake] : vendors) {
        // The follow-up turn carries both results: the search hit and the page's text.
        bool answered_with_results = false;
        // One single request must hold both the search hit and the page text. Matches spread
        // across two requests do not count.
        for (const auto& request : fake->requests())
            answered_with_results = answered_with_results ||
                                    (request.body_text.find("Result for bridge costs") != std::string::npos &&
                                     request.body_text.find("Hello, world") != std::string::npos);
        EXPECT_TRUE(answered_with_results) << name;
    }
    // Four seats, each searching once, gives exactly four search requests and four page fetches.
    EXPECT_EQ(tavily.request_count(), 4u);
    EXPECT_EQ(target.request_count(), 4u);
    // An empty list shows that every dial went to the routed address.
    EXPECT_TRUE(dialer.refused().empty());
    const auto result = Persistence(h.data_dir()).load_result(id, "main");
    EXPECT_TRUE(result.has_value());
}

}  // namespace
}  // namespace qv
