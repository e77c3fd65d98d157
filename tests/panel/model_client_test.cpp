// The model client against the vendor fakes: each failure class mapped to its error kind and
// message with the retry behaviour the engine relies on (rejected key: one attempt, no wait; two
// schema failures in a row end the call; unknown provider at once; ceilings), tolerant extraction of
// real-looking answers, the pre-flight (clause, privacy hooks, budget) and the tool-loop seam.
#include "backend/panel/model_client.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "backend/panel/errors.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/settings/secret_store.hpp"
#include "tests/panel/vendor_support.hpp"

namespace qv {
namespace {

using fakes::VendorScript;
using test::run;
using test::ScopedEnv;
using test::test_key;
using test::VendorFakes;

const std::string VALID_PHASE1 =
    R"({"core_position": "Adopt the plan", "key_claims": [{"text": "It is cheaper", "evidence": [], )"
    R"("speculation": false, "epistemic_status": "confirmed", "confidence": 0.8}], "uncertainties": [], )"
    R"("questions_for_user": [], "recommendation_draft": "Go ahead"})";

std::string model_of(Provider provider) {
    switch (provider) {
        case Provider::anthropic: return "claude-sonnet-4-6";
        case Provider::openai: return "gpt-4.1";
        case Provider::google: return "gemini-2.5-pro";
        case Provider::mistral: return "mistral-large-latest";
    }
    return "m";
}

PanelMemberConfig seat_of(Provider provider) {
    PanelMemberConfig seat;
    seat.name = "Strategist";
    seat.provider = provider;
    seat.model = model_of(provider);
    seat.role = "You weigh long-term consequences.";
    seat.temperature = 1.3;
    return seat;
}

Phase1PromptInput phase1_input() {
    Phase1PromptInput in;
    in.topic = "Should we migrate the billing system?";
    in.goal = "A recommendation";
    in.moderator_rules = "Cite evidence.";
    return in;
}

Phase1Config config_with(int retries, std::vector<int> ladder = {5, 20, 60}) {
    Phase1Config c;
    c.retries = retries;
    c.retry_backoff_seconds = std::move(ladder);
    return c;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A client whose retry waits are recorded and never slept.
class ClientTest : public testing::Test {
protected:
    ModelClient client(Phase1Config config = config_with(3), ModelClientOptions options = {}) {
        options.on_retry_wait = [this](double seconds) {
            std::lock_guard lock(mutex_);
            waits_.push_back(seconds);
        };
        return ModelClient(std::move(config), std::move(options));
    }
    std::vector<double> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    void waits_reset() {
        std::lock_guard lock(mutex_);
        waits_.clear();
    }

    // The error kind's name and message of a failing analyse call.
    std::pair<std::string, std::string> analyse_error(const ModelClient& c, PanelMemberConfig seat) {
        try {
            run(c.analyse(std::move(seat), phase1_input()));
        } catch (const Error& e) {
            return {std::string(e.name()), e.what()};
        }
        return {"none", ""};
    }

    ScopedRetryWaitScale no_real_waits_{0.0};
    VendorFakes fakes;

private:
    std::mutex mutex_;
    std::vector<double> waits_;
};

// ---- success per vendor ----------------------------------------------------------------------------------

class AnalysePerVendor : public ClientTest, public testing::WithParamInterface<Provider> {};

TEST_P(AnalysePerVendor, ReturnsTheValidatedRecordAndSendsOneDecoratedPrompt) {
    const Provider provider = GetParam();
    auto& fake = fakes.of(provider);
    fake.push(VendorScript::answer("```json\n" + VALID_PHASE1 + "\n```"));
    const ModelClient c = client();

    const Phase1CallResult result = run(c.analyse(seat_of(provider), phase1_input()));
    EXPECT_EQ(result.output.core_position, "Adopt the plan");
    EXPECT_EQ(result.model_name, "Strategist");
    EXPECT_EQ(result.provider, provider_id(provider));
    EXPECT_EQ(result.raw_response_chars, VALID_PHASE1.size() + 12);
    EXPECT_GE(result.duration_ms, 0);

    ASSERT_EQ(fake.request_count(), 1u);
    const auto seen = fake.last_request();
    EXPECT_EQ(count_of(seen.system, "ANTI-HALLUCINATION PROTOCOL"), 1u);
    EXPECT_NE(seen.system.find("Strategist"), std::string::npos);
    EXPECT_NE(seen.user.find("Should we migrate the billing system?"), std::string::npos);
    EXPECT_EQ(seen.key, test_key(provider));
    const json& body = seen.body;
    switch (provider) {
        case Provider::anthropic:
            EXPECT_EQ(body["max_tokens"], 16384);
            EXPECT_EQ(body["temperature"], 1.0);  // 1.3 clamped to the vendor's range
            EXPECT_EQ(body["system"][0]["cache_control"]["type"], "ephemeral");
            break;
        case Provider::openai:
        case Provider::mistral:
            EXPECT_EQ(body["max_tokens"], 16384);
            EXPECT_EQ(body["temperature"], 1.3);
            EXPECT_EQ(body["response_format"]["type"], "json_object");
            break;
        case Provider::google:
            EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 16384);
            EXPECT_EQ(body["generationConfig"]["temperature"], 1.3);
            EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
            EXPECT_EQ(seen.query, "");
            break;
    }
    EXPECT_TRUE(waits().empty());
}

INSTANTIATE_TEST_SUITE_P(Vendors, AnalysePerVendor,
                         testing::Values(Provider::anthropic, Provider::openai, Provider::google, Provider::mistral),
                         [](const testing::TestParamInfo<Provider>& info) { return provider_id(info.param); });

// ---- failure classes ----------------------------------------------------------------------------------

struct FailureCase {
    std::string name;
    Provider provider;
    std::vector<VendorScript> scripts;  // the last one keeps answering
    std::string error;                  // error kind name
    std::string message;
    std::size_t requests;
    std::vector<double> waits;
};

std::vector<FailureCase> failure_cases() {
    const std::string truncated = " truncated the response at max_tokens=16384. The model needs a larger token budget for this task.";
    const std::string quota = "You exceeded your current quota, please check your plan and billing details.";
    return {
        {"anthropic_rejected_key", Provider::anthropic, {VendorScript::reject_key()}, "ModelAuthError",
         "Anthropic rejected the key (401)", 1, {}},
        {"anthropic_no_permission", Provider::anthropic, {VendorScript::permission_denied()}, "ModelAuthError",
         "Anthropic rejected the key (403)", 1, {}},
        {"anthropic_credit_balance_400", Provider::anthropic, {VendorScript::no_credit()}, "ModelAuthError",
         "Anthropic credits exhausted. Go to https://console.anthropic.com/settings/billing → Plans & Billing to "
         "purchase credits.",
         1, {}},
        {"anthropic_credit_balance_429", Provider::anthropic,
         {VendorScript::error(429, "rate_limit_error", "Your credit balance is too low to access the API.")},
         "ModelAuthError",
         "Anthropic credits exhausted. Go to https://console.anthropic.com/settings/billing → Plans & Billing to "
         "purchase credits.",
         1, {}},
        {"anthropic_unknown_model", Provider::anthropic,
         {VendorScript::error(404, "not_found_error", "model: claude-nope")}, "ModelConfigError",
         "Anthropic rejected the request (404): 404 not_found_error: model: claude-nope", 1, {}},
        {"anthropic_truncated", Provider::anthropic, {VendorScript::truncated("{\"core_position\": \"A")},
         "ModelConfigError", "Anthropic" + truncated, 1, {}},
        {"anthropic_overloaded_until_exhausted", Provider::anthropic, {VendorScript::server_error()}, "ModelError",
         "Phase1Output call failed for Strategist after 3 retries. Last error: Anthropic request failed: 529 "
         "overloaded_error: Overloaded",
         4, {5, 20, 60}},
        {"openai_rejected_key", Provider::openai, {VendorScript::reject_key()}, "ModelAuthError",
         "OpenAI rejected the key: 401 invalid_request_error: Incorrect API key provided: [redacted]. You can find "
         "your API key at https://platform.openai.com/account/api-keys.",
         1, {}},
        {"openai_no_permission", Provider::openai, {VendorScript::permission_denied()}, "ModelAuthError",
         "OpenAI key lacks permission: 403 invalid_request_error: You have insufficient permissions for this "
         "operation. Missing scopes: model.request.",
         1, {}},
        {"openai_quota", Provider::openai, {VendorScript::no_credit()}, "ModelAuthError",
         "OpenAI credits exhausted. Go to https://platform.openai.com/settings/organization/billing → Billing to add "
         "credits.",
         1, {}},
        {"openai_bad_request", Provider::openai,
         {VendorScript::error(400, "invalid_request_error", "Invalid value for 'model'")}, "ModelConfigError",
         "OpenAI rejected the request: 400 invalid_request_error: Invalid value for 'model'", 1, {}},
        {"openai_truncated", Provider::openai, {VendorScript::truncated("{")}, "ModelConfigError",
         "OpenAI" + truncated, 1, {}},
        {"openai_no_choices", Provider::openai, {VendorScript::no_choices()}, "ModelError",
         "Phase1Output call failed for Strategist after 3 retries. Last error: OpenAI returned no choices", 4,
         {5, 20, 60}},
        {"openai_null_content", Provider::openai, {VendorScript::null_content()}, "ModelError",
         "Phase1Output call failed for Strategist after 3 retries. Last error: OpenAI returned empty content", 4,
         {5, 20, 60}},
        {"google_rejected_key", Provider::google, {VendorScript::reject_key()}, "ModelAuthError",
         "Google rejected the key: 400 INVALID_ARGUMENT: API key not valid. Please pass a valid API key.", 1, {}},
        {"google_unknown_model", Provider::google, {VendorScript::error(404, "NOT_FOUND", "models/x is not found")},
         "ModelConfigError", "Google rejected the request: 404 NOT_FOUND: models/x is not found", 1, {}},
        {"google_quota_is_retried", Provider::google, {VendorScript::no_credit()}, "ModelError",
         "Phase1Output call failed for Strategist after 3 retries. Last error: Google request failed: 429 "
         "RESOURCE_EXHAUSTED: " + quota,
         4, {5, 20, 60}},
        {"google_no_candidates", Provider::google, {VendorScript::no_choices()}, "ModelError",
         "Phase1Output call failed for Strategist after 3 retries. Last error: Google returned empty content", 4,
         {5, 20, 60}},
        {"google_truncated", Provider::google, {VendorScript::truncated("{\"core_position\": \"A")},
         "ModelConfigError", "Google" + truncated, 1, {}},
        {"mistral_rejected_key", Provider::mistral, {VendorScript::reject_key()}, "ModelAuthError",
         "Mistral rejected the key: 401: Unauthorized", 1, {}},
        {"mistral_no_permission", Provider::mistral, {VendorScript::permission_denied()}, "ModelAuthError",
         "Mistral key lacks permission: 403 invalid_request_error: You do not have access to this model.", 1, {}},
        {"mistral_quota", Provider::mistral, {VendorScript::no_credit()}, "ModelAuthError",
         "Mistral credits exhausted. Go to https://console.mistral.ai/billing → Billing to add credits.", 1, {}},
        {"mistral_truncated", Provider::mistral, {VendorScript::truncated("{")}, "ModelConfigError",
         "Mistral" + truncated, 1, {}},
        {"mistral_no_choices", Provider::mistral, {VendorScript::no_choices()}, "ModelError",
         "Phase1Output call failed for Strategist after 3 retries. Last error: Mistral returned no choices", 4,
         {5, 20, 60}},
        {"mistral_null_content_is_not_json", Provider::mistral, {VendorScript::null_content()}, "ModelError",
         "Strategist produced an invalid Phase1Output shape on 2 consecutive attempts: Response was not valid JSON "
         "even after repair. Raw response (first 500 chars): (empty response)",
         2, {5}},
        {"transient_then_success_is_not_an_error", Provider::anthropic,
         {VendorScript::server_error(), VendorScript::server_error(), VendorScript::answer(VALID_PHASE1)}, "none",
         "", 3, {5, 20}},
    };
}

class FailureMapping : public ClientTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureMapping, GivesTheErrorKindMessageAndRetries) {
    const FailureCase& c = GetParam();
    auto& fake = fakes.of(c.provider);
    for (std::size_t i = 0; i + 1 < c.scripts.size(); ++i) fake.push(c.scripts[i]);
    fake.set_default(c.scripts.back());

    const auto [name, message] = analyse_error(client(), seat_of(c.provider));
    EXPECT_EQ(name, c.error);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(message.find(test_key(c.provider)), std::string::npos);
    EXPECT_EQ(fake.request_count(), c.requests);
    EXPECT_EQ(waits(), c.waits);
}

INSTANTIATE_TEST_SUITE_P(Vendors, FailureMapping, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(ClientTest, MissingKeysAreReportedBeforeAnythingIsSent) {
    const ModelClient c = client();
    for (const auto& [provider, message] : std::vector<std::pair<Provider, std::string>>{
             {Provider::anthropic, "No Anthropic API key available — run onboarding or set ANTHROPIC_API_KEY"},
             {Provider::openai, "No OpenAI API key available — run onboarding or set OPENAI_API_KEY"},
             {Provider::google, "No Google API key available — run onboarding or set GOOGLE_API_KEY"},
             {Provider::mistral, "No Mistral API key available — run onboarding or set MISTRAL_API_KEY"}}) {
        ScopedEnv no_key(std::string(key_env_var(provider_id(provider))), std::nullopt);
        EXPECT_EQ(analyse_error(c, seat_of(provider)), std::make_pair(std::string("ModelAuthError"), message));
        EXPECT_EQ(fakes.of(provider).request_count(), 0u);
    }
    EXPECT_TRUE(waits().empty());
}

TEST_F(ClientTest, UnknownProviderFailsAtOnceWithoutRetry) {
    PanelMemberConfig seat = seat_of(Provider::anthropic);
    seat.provider = static_cast<Provider>(7);
    const ModelClient c = client();
    try {
        run(c.analyse(seat, phase1_input()));
        FAIL() << "no error";
    } catch (const UnknownProviderError& e) {
        EXPECT_STREQ(e.what(), "Unknown provider: 7");
    }
    EXPECT_TRUE(waits().empty());
}

// ---- the retry loop ----------------------------------------------------------------------------------

TEST_F(ClientTest, RetryEdgeCases) {
    struct Case {
        std::string name;
        Phase1Config config;
        std::vector<VendorScript> scripts;
        std::string outcome;  // "ok" or the error message
        std::size_t requests;
        std::vector<double> waits;
    };
    const auto bad = VendorScript::answer("I am not sure what you want.");
    const auto good = VendorScript::answer(VALID_PHASE1);
    const auto rate_limited = VendorScript::error(429, "rate_limit_error", "Number of requests has exceeded your rate limit");
    const std::string not_json =
        "Response was not valid JSON even after repair. Raw response (first 500 chars): \"I am not sure what you "
        "want.\"";
    const std::vector<Case> cases{
        {"two_schema_failures_end_the_call", config_with(3), {bad, bad, good},
         "Strategist produced an invalid Phase1Output shape on 2 consecutive attempts: " + not_json, 2, {5}},
        {"a_transient_failure_resets_the_schema_count", config_with(3), {bad, rate_limited, bad, good}, "ok", 4,
         {5, 20, 60}},
        {"no_retries_ends_after_one_transient_failure", config_with(0), {VendorScript::server_error()},
         "Phase1Output call failed for Strategist after 0 retries. Last error: Anthropic request failed: 529 "
         "overloaded_error: Overloaded",
         1, {}},
        {"an_empty_ladder_waits_five_seconds", config_with(2, {}), {rate_limited, rate_limited, good}, "ok", 3, {5, 5}},
        {"the_last_ladder_entry_repeats", config_with(4, {1, 2}), {rate_limited, rate_limited, rate_limited, good},
         "ok", 4, {1, 2, 2}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        VendorFakes local;
        for (std::size_t i = 0; i + 1 < k.scripts.size(); ++i) local.anthropic.push(k.scripts[i]);
        local.anthropic.set_default(k.scripts.back());
        waits_reset();
        const ModelClient c = client(k.config);
        std::string outcome = "ok";
        try {
            run(c.analyse(seat_of(Provider::anthropic), phase1_input()));
        } catch (const ModelError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, k.outcome);
        EXPECT_EQ(local.anthropic.request_count(), k.requests);
        EXPECT_EQ(waits(), k.waits);
    }
}

TEST_F(ClientTest, TheCeilingEndsAHangingAttemptWithoutResettingTheSchemaCount) {
    ModelClientOptions options;
    options.attempt_ceiling_seconds = 0.25;
    const ModelClient c = client(config_with(3), options);

    // schema failure, hang, schema failure: the time-out sits between the two and does not reset.
    fakes.anthropic.push(VendorScript::answer("nothing useful"));
    fakes.anthropic.push(VendorScript::hang());
    fakes.anthropic.set_default(VendorScript::answer("still nothing"));
    const auto [name, message] = analyse_error(c, seat_of(Provider::anthropic));
    EXPECT_EQ(name, "ModelError");
    EXPECT_EQ(message.rfind("Strategist produced an invalid Phase1Output shape on 2 consecutive attempts: ", 0), 0u)
        << message;
    EXPECT_EQ(fakes.anthropic.request_count(), 3u);
    EXPECT_TRUE(fakes.anthropic.wait_for_disconnects(1));  // the hanging exchange was abandoned

    // A single hanging attempt with no retries left reports the ceiling.
    const ModelClient once = client(config_with(0), options);
    fakes.openai.push(VendorScript::hang());
    EXPECT_EQ(analyse_error(once, seat_of(Provider::openai)).second,
              "Phase1Output call failed for Strategist after 0 retries. Last error: openai call timed out after "
              "0.25s (model=gpt-4.1) — provider may be degraded. Check their status page.");
}

// ---- extraction of real-looking answers ----------------------------------------------------------------

TEST_F(ClientTest, ToleratesFencesProseAndNearJson) {
    const std::string near_json =
        "{'core_position': 'Adopt the plan', key_claims: [{'text': 'It is cheaper', 'epistemic_status': "
        "'confirmed',},], 'recommendation_draft': 'Go ahead', // done\n";
    const std::vector<std::pair<std::string, std::string>> answers{
        {"fence_with_tag", "```json\n" + VALID_PHASE1 + "\n```"},
        {"fence_with_tag_on_its_own_line", "```\njson\n" + VALID_PHASE1 + "\n```"},
        {"fence_with_upper_case_tag", "```JSON " + VALID_PHASE1 + "```"},
        {"fence_without_tag", "```\n" + VALID_PHASE1 + "\n```"},
        {"unclosed_fence", "```json\n" + VALID_PHASE1},
        {"prose_around", "Here is my position:\n" + VALID_PHASE1 + "\nHope this helps."},
        {"near_json", near_json},
    };
    const ModelClient c = client(config_with(0));
    for (const auto& [name, text] : answers) {
        SCOPED_TRACE(name);
        fakes.google.push(VendorScript::answer(text));
        const Phase1CallResult result = run(c.analyse(seat_of(Provider::google), phase1_input()));
        EXPECT_EQ(result.output.core_position, "Adopt the plan");
        EXPECT_EQ(result.output.key_claims.at(0).text, "It is cheaper");
        EXPECT_EQ(result.output.recommendation_draft, "Go ahead");
    }
}

TEST_F(ClientTest, AJsonListFailsWithTheSchemaMessage) {
    fakes.mistral.set_default(VendorScript::answer("[" + VALID_PHASE1 + "]"));
    const auto [name, message] = analyse_error(client(config_with(1)), seat_of(Provider::mistral));
    EXPECT_EQ(name, "ModelError");
    EXPECT_EQ(message.rfind("Strategist produced an invalid Phase1Output shape on 2 consecutive attempts: "
                            "Response did not match Phase1Output schema: ",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("Parsed JSON: [{\"core_position\""), std::string::npos);
    EXPECT_EQ(fakes.mistral.request_count(), 2u);
}

// ---- pre-flight and outbound hooks ---------------------------------------------------------------------

TEST_F(ClientTest, PrivacyHooksDecorateAndMayRefuseWithTheirOwnError) {
    struct LeakError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    std::vector<std::string> labels;
    ModelClientOptions options;
    options.guard.decorate_system = [](std::string system) { return system + "\n\nPRIVACY CLAUSE"; };
    options.guard.scan = [&labels](const json& payload, const std::string& label) {
        labels.push_back(label);
        if (payload["messages"][0]["content"].get<std::string>().find("secret@example.com") != std::string::npos) {
            throw LeakError("blocked");
        }
    };
    const ModelClient c = client(config_with(3), options);

    fakes.openai.push(VendorScript::answer(VALID_PHASE1));
    run(c.analyse(seat_of(Provider::openai), phase1_input()));
    const std::string system = fakes.openai.last_request().system;
    EXPECT_TRUE(system.ends_with("PRIVACY CLAUSE")) << system;
    EXPECT_LT(system.find("ANTI-HALLUCINATION PROTOCOL"), system.find("PRIVACY CLAUSE"));

    Phase1PromptInput leaking = phase1_input();
    leaking.topic = "Mail secret@example.com";
    EXPECT_THROW(run(c.analyse(seat_of(Provider::openai), leaking)), LeakError);
    EXPECT_EQ(fakes.openai.request_count(), 1u);
    EXPECT_EQ(labels, (std::vector<std::string>{"openai_chat/Strategist", "openai_chat/Strategist"}));
    EXPECT_TRUE(waits().empty());
}

TEST_F(ClientTest, PreflightJudgesTheBudgetButNeverBlocks) {
    const ModelClient c = client();
    PanelMemberConfig seat = seat_of(Provider::anthropic);
    seat.model = "claude-unlisted";  // the default window: 100000 tokens, 83616 after the reserve

    const Preflight small = c.preflight(seat, "SYS", "hello", MaxTokens::PANEL_RESPONSE);
    EXPECT_EQ(small.budget.status, context::BudgetStatus::ok);
    EXPECT_EQ(small.budget.input_budget, 100000 - 16384);
    EXPECT_EQ(count_of(small.system, "ANTI-HALLUCINATION PROTOCOL"), 1u);

    std::string huge;
    for (int i = 0; i < 180000; ++i) huge += " tree";
    const Preflight big = c.preflight(seat, "SYS", huge, MaxTokens::PANEL_RESPONSE);
    EXPECT_EQ(big.budget.status, context::BudgetStatus::overflow);
    EXPECT_GE(big.budget.input_tokens, 180000);
    EXPECT_LT(big.budget.input_tokens, 190000);  // counted, not its 900000 bytes

    // Outside the "ok" band by its bytes (100000) but not by its tokens (20000): judged by the count.
    std::string long_words;
    for (int i = 0; i < 20000; ++i) long_words += " tree";
    const Preflight counted = c.preflight(seat, "SYS", long_words, MaxTokens::PANEL_RESPONSE);
    EXPECT_EQ(counted.budget.status, context::BudgetStatus::ok);
    EXPECT_GE(counted.budget.input_tokens, 20000);
    EXPECT_LT(counted.budget.input_tokens, 25000);

    // The overflowing prompt is still sent; the vendor's own answer decides.
    Phase1PromptInput in = phase1_input();
    in.document_text = huge;
    fakes.anthropic.push(VendorScript::answer(VALID_PHASE1));
    run(c.analyse(seat, in));
    EXPECT_EQ(fakes.anthropic.request_count(), 1u);
}

// ---- tool loop seam ------------------------------------------------------------------------------------

class ScriptedToolLoop : public ToolLoopRunner {
public:
    explicit ScriptedToolLoop(std::vector<std::function<std::string()>> steps) : steps_(std::move(steps)) {}
    void prepare(const std::string& seat_name) override {
        prepared.push_back(seat_name);
        throw std::runtime_error("registry without broker");  // ignored by the client
    }
    awaitable<std::string> run(PanelMemberConfig seat, std::string system, std::string user, int max_tokens) override {
        systems.push_back(system);
        users.push_back(user);
        EXPECT_EQ(max_tokens, MaxTokens::PANEL_RESPONSE);
        EXPECT_EQ(seat.name, "Strategist");
        co_return steps_.at(std::min(runs++, steps_.size() - 1))();
    }
    std::vector<std::string> prepared, systems, users;
    std::size_t runs = 0;

private:
    std::vector<std::function<std::string()>> steps_;
};

TEST_F(ClientTest, ToolLoopErrorsMapAndRetryLikeTheSpecifiedKinds) {
    const ModelClient c = client();
    auto failing = std::make_shared<ScriptedToolLoop>(std::vector<std::function<std::string()>>{
        []() -> std::string { throw ToolLoopError("Exceeded max tool calls (45) for Strategist"); },
        [] { return VALID_PHASE1; }});
    const Phase1CallResult result = run(c.analyse(seat_of(Provider::google), phase1_input(), failing));
    EXPECT_EQ(result.output.core_position, "Adopt the plan");
    EXPECT_EQ(failing->runs, 2u);
    EXPECT_EQ(failing->prepared, (std::vector<std::string>{"Strategist", "Strategist"}));
    EXPECT_EQ(count_of(failing->systems.at(0), "ANTI-HALLUCINATION PROTOCOL"), 1u);
    EXPECT_NE((failing->systems.at(0) + failing->users.at(0)).find("TOOLS AVAILABLE"), std::string::npos);
    EXPECT_EQ(waits(), std::vector<double>{5});
    EXPECT_EQ(fakes.google.request_count(), 0u);

    auto permanent = std::make_shared<ScriptedToolLoop>(std::vector<std::function<std::string()>>{
        []() -> std::string { throw ToolLoopConfigError("Anthropic rejected the request (400): bad"); }});
    try {
        run(c.critique(seat_of(Provider::anthropic), CritiquePromptInput{}, permanent));
        FAIL() << "no error";
    } catch (const ModelConfigError& e) {
        EXPECT_STREQ(e.what(), "Tool loop config error: Anthropic rejected the request (400): bad");
    }
    EXPECT_EQ(permanent->runs, 1u);

    auto exhausted = std::make_shared<ScriptedToolLoop>(std::vector<std::function<std::string()>>{
        []() -> std::string { throw ToolLoopError("Google returned no candidates"); }});
    try {
        run(client(config_with(1)).analyse(seat_of(Provider::google), phase1_input(), exhausted));
        FAIL() << "no error";
    } catch (const ModelError& e) {
        EXPECT_STREQ(e.what(),
                     "Phase1Output call failed for Strategist after 1 retries. Last error: Tool loop failed: Google "
                     "returned no candidates");
    }
}

// ---- the other two call shapes -------------------------------------------------------------------------

TEST_F(ClientTest, CritiqueAndSynthesisValidateTheirRecords) {
    const ModelClient c = client();
    fakes.mistral.push(VendorScript::answer(
        R"(Sure! {"point_of_agreement": ["@01J.c01"], "updated_position": "Keep the plan", "consensus_ready": "true"})"));
    CritiquePromptInput in;
    in.topic = "T";
    in.round_num = 2;
    const CritiqueCallResult critique = run(c.critique(seat_of(Provider::mistral), in));
    EXPECT_EQ(critique.output.updated_position, "Keep the plan");
    EXPECT_TRUE(critique.output.consensus_ready);

    fakes.anthropic.push(VendorScript::answer(
        R"({"recommendation": "## Do X", "confidence": 85, "audit": {"moderator_rules_followed": true}, "exit_reason": "consensus"})"));
    const SynthesisCallResult synthesis = run(c.synthesise(seat_of(Provider::anthropic), SynthesisPromptInput{}));
    EXPECT_EQ(synthesis.output.recommendation, "## Do X");
    EXPECT_DOUBLE_EQ(synthesis.output.confidence, 0.85);
    EXPECT_EQ(synthesis.provider, "anthropic");
}

TEST(TruncateError, KeepsShortTextsAndCountsCodePoints) {
    EXPECT_EQ(truncate_error(std::string(300, 'x')), std::string(300, 'x'));
    std::string umlauts;
    for (int i = 0; i < 301; ++i) umlauts += "ä";
    EXPECT_EQ(truncate_error(umlauts), umlauts.substr(0, 600) + "... [301 chars total]");
}

}  // namespace
}  // namespace qv
