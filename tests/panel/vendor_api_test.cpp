// The vendor wire layer: exact request bodies per vendor (field order, caps, temperature rules and
// clamping, Anthropic cache blocks), the endpoints and headers (Google's key only in a header),
// answer reading, failure classification against each vendor's real error answers, and the key
// looked up on every call (a keychain item read once, off the loop).
#include "backend/panel/vendor_api.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "backend/net/errors.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/keychain.hpp"
#include "tests/panel/vendor_support.hpp"

namespace qv {
namespace {

using fakes::FakeToolCall;
using fakes::VendorScript;
using test::run;
using test::ScopedEnv;
using test::test_key;
using test::VendorFakes;

// Checks the vendor wire layer through its public calls, with request_for as the one baseline
// ChatRequest that every case copies and tweaks. The parameterised body cases compare
// vendor_request_body against exact compact JSON, so field order counts as much as the values do.
// The remaining tests go through call_vendor against VendorFakes: each fake is scripted with
// VendorScript answers pushed before the call that uses them, and the test then inspects what the
// fake received and what answer or VendorError came back. Scoped environment variables and a
// counting keychain change where the key comes from, and they are restored when their scope ends.
ChatRequest request_for(Provider provider, std::string model, std::optional<double> temperature = 0.7) {
    ChatRequest r;
    r.provider = provider;
    r.model = std::move(model);
    // The expected bodies below spell out "SYS" and this user text. The user text contains the
    // word JSON, which the OpenAI fake requires whenever json_answer is set; the refusal test
    // removes that word on purpose.
    r.system = "SYS";
    r.user = "Answer in JSON.";
    // 16384 reappears in the expected bodies as max_tokens, max_completion_tokens or
    // maxOutputTokens, depending on the vendor and model.
    r.max_tokens = 16384;
    // Defaults to 0.7. Passing std::nullopt leaves the temperature unset.
    r.temperature = temperature;
    return r;
}

// ---- request bodies ----------------------------------------------------------------------------------

struct BodyCase {
    // Also becomes the gtest case name, after the name generator below turns punctuation into
    // underscores.
    std::string name;
    ChatRequest request;
    std::string expected;  // compact JSON, fields in the order sent
};

std::vector<BodyCase> body_cases() {
    std::vector<BodyCase> cases;
    // Captures cases by reference, so every add call appends to the vector that body_cases
    // returns.
    auto add = [&](std::string name, ChatRequest r, std::string expected) {
        cases.push_back({std::move(name), std::move(r), std::move(expected)});
    };

    // The cached form turns the system prompt into a one-element block array carrying an ephemeral
    // cache_control. Only this shape differs from the plain string form.
    auto cached = request_for(Provider::anthropic, "claude-sonnet-4-6");
    cached.anthropic_system = SystemPromptForm::cached;
    add("anthropic_cached_system", cached,
        R"({"model":"claude-sonnet-4-6","max_tokens":16384,"system":[{"type":"text","text":"SYS","cache_control":{"type":"ephemeral"}}],)"
        R"("messages":[{"role":"user","content":"Answer in JSON."}],"temperature":0.7})");

    // The default system form is plain, so system stays a string. A temperature of 1.4 is clamped
    // to Anthropic's top value and serialised as 1.0.
    add("anthropic_plain_system_clamped_temperature", request_for(Provider::anthropic, "claude-haiku-4-5-20251001", 1.4),
        R"({"model":"claude-haiku-4-5-20251001","max_tokens":16384,"system":"SYS","messages":[{"role":"user","content":"Answer in JSON."}],"temperature":1.0})");

    // The request keeps the cached form but gets an empty prompt. The expected body shows the
    // block array is skipped and an empty string is sent instead.
    auto empty_system = cached;
    empty_system.system = "";
    add("anthropic_cached_but_empty_system", empty_system,
        R"({"model":"claude-sonnet-4-6","max_tokens":16384,"system":"","messages":[{"role":"user","content":"Answer in JSON."}],"temperature":0.7})");

    // With this mixed-case Opus name the temperature is dropped entirely, even though 0.3 was
    // asked for. RequestRules shows that claude-opus-4-6 still keeps its temperature, so the
    // decision depends on more than the family word.
    auto opus = request_for(Provider::anthropic, "Claude-Opus-4-7-20260101", 0.3);
    add("anthropic_model_without_temperature", opus,
        R"({"model":"Claude-Opus-4-7-20260101","max_tokens":16384,"system":"SYS","messages":[{"role":"user","content":"Answer in JSON."}]})");

    // A temperature of zero is still written out, so zero does not count as unset. For Anthropic
    // the tools go between messages and temperature.
    auto tools = request_for(Provider::anthropic, "claude-sonnet-4-6", 0.0);
    tools.tools = json::parse(R"([{"name":"web_search","description":"d","input_schema":{"type":"object"}}])");
    add("anthropic_tools_before_temperature", tools,
        R"({"model":"claude-sonnet-4-6","max_tokens":16384,"system":"SYS","messages":[{"role":"user","content":"Answer in JSON."}],)"
        R"("tools":[{"name":"web_search","description":"d","input_schema":{"type":"object"}}],"temperature":0.0})");

    // A temperature of 2.6 is clamped to OpenAI's 2.0. Classic models use max_tokens, and
    // json_answer appends response_format as the last field.
    auto gpt4 = request_for(Provider::openai, "gpt-4.1", 2.6);
    gpt4.json_answer = true;
    add("openai_classic_model", gpt4,
        R"({"model":"gpt-4.1","messages":[{"role":"system","content":"SYS"},{"role":"user","content":"Answer in JSON."}],)"
        R"("max_tokens":16384,"temperature":2.0,"response_format":{"type":"json_object"}})");

    // Reasoning models switch to max_completion_tokens and drop the default 0.7 temperature
    // altogether. GPT-5-mini shows that the match ignores case. The generated test names come out
    // as, for example, openai_reasoning_o1_preview.
    for (const char* model : {"gpt-5", "GPT-5-mini", "o1-preview", "o3-mini", "o4-mini"}) {
        auto reasoning = request_for(Provider::openai, model);
        reasoning.json_answer = true;
        add(std::string("openai_reasoning_") + model, reasoning,
            std::string(R"({"model":")") + model +
                R"(","messages":[{"role":"system","content":"SYS"},{"role":"user","content":"Answer in JSON."}],)"
                R"("max_completion_tokens":16384,"response_format":{"type":"json_object"}})");
    }

    // For OpenAI the tools come after temperature and are copied as given, and tool_choice "auto"
    // is added behind them.
    auto openai_tools = request_for(Provider::openai, "gpt-4o", 0.5);
    openai_tools.tools = json::parse(R"([{"type":"function","function":{"name":"f","description":"d","parameters":{}}}])");
    add("openai_tool_fields", openai_tools,
        R"({"model":"gpt-4o","messages":[{"role":"system","content":"SYS"},{"role":"user","content":"Answer in JSON."}],)"
        R"("max_tokens":16384,"temperature":0.5,"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{}}}],"tool_choice":"auto"})");

    // The "o3" prefix does not make a Mistral model a reasoning model: max_tokens and temperature
    // stay. A temperature of 1.9 is clamped to Mistral's ceiling of 1.5.
    auto mistral = request_for(Provider::mistral, "o3-mistral-large", 1.9);
    mistral.json_answer = true;
    add("mistral_never_reasoning_and_clamped", mistral,
        R"({"model":"o3-mistral-large","messages":[{"role":"system","content":"SYS"},{"role":"user","content":"Answer in JSON."}],)"
        R"("max_tokens":16384,"temperature":1.5,"response_format":{"type":"json_object"}})");

    // Setting user_content replaces the user string with a list of parts that is passed through
    // unchanged. The 8192 token cap overrides the baseline, and without json_answer no
    // response_format is sent.
    auto vision = request_for(Provider::mistral, "pixtral-large-latest", 0.0);
    vision.max_tokens = 8192;
    vision.user_content = json::parse(
        R"([{"type":"text","text":"Extrahiere den Text aus diesem Bild."},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0="}}])");
    add("mistral_vision_parts", vision,
        R"({"model":"pixtral-large-latest","messages":[{"role":"system","content":"SYS"},{"role":"user","content":)"
        R"([{"type":"text","text":"Extrahiere den Text aus diesem Bild."},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0="}}]}],)"
        R"("max_tokens":8192,"temperature":0.0})");

    // The Google body has no model field, because the model goes into the endpoint path. The keys
    // are camelCase, 2.5 is clamped to 2.0, and the JSON answer is asked for through
    // responseMimeType.
    auto gemini = request_for(Provider::google, "gemini-2.5-pro", 2.5);
    gemini.json_answer = true;
    add("google_json_panel_call", gemini,
        R"({"contents":[{"role":"user","parts":[{"text":"Answer in JSON."}]}],"systemInstruction":{"parts":[{"text":"SYS"}]},)"
        R"("generationConfig":{"temperature":2.0,"maxOutputTokens":16384,"responseMimeType":"application/json"}})");

    // With an empty system prompt, systemInstruction is left out rather than sent empty. All tools
    // are wrapped in a single functionDeclarations entry.
    auto gemini_tools = request_for(Provider::google, "gemini-2.5-flash", 0.4);
    gemini_tools.system = "";
    gemini_tools.tools = json::parse(R"([{"name":"f","description":"d","parameters":{"type":"object"}}])");
    add("google_tools_without_system", gemini_tools,
        R"({"contents":[{"role":"user","parts":[{"text":"Answer in JSON."}]}],"generationConfig":{"temperature":0.4,"maxOutputTokens":16384},)"
        R"("tools":[{"functionDeclarations":[{"name":"f","description":"d","parameters":{"type":"object"}}]}]})");
    return cases;
}

class RequestBodies : public testing::TestWithParam<BodyCase> {};

TEST_P(RequestBodies, AreBuiltExactly) {
    // Compares the compact dump as a string, so a body that is the same JSON with fields in a
    // different order still fails.
    EXPECT_EQ(dump_compact(vendor_request_body(GetParam().request)), GetParam().expected);
}

// gtest allows only alphanumerics and underscores in test names, so for example "." and "-" in
// model ids become "_".
INSTANTIATE_TEST_SUITE_P(Vendors, RequestBodies, testing::ValuesIn(body_cases()),
                         [](const testing::TestParamInfo<BodyCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST(RequestRules, CacheSwitchAndRanges) {
    {
        // The value "1" turns caching off, so the cached form falls back to the plain string.
        ScopedEnv off("QRVN_DISABLE_ANTHROPIC_CACHE", "1");
        EXPECT_EQ(anthropic_system_block("SYS", SystemPromptForm::cached), json("SYS"));
    }
    {
        // An empty value does not turn caching off: the block array comes back.
        ScopedEnv empty("QRVN_DISABLE_ANTHROPIC_CACHE", "");
        EXPECT_TRUE(anthropic_system_block("SYS", SystemPromptForm::cached).is_array());
    }
    // Anthropic's range has a floor of zero, and values inside the range pass through unchanged.
    EXPECT_EQ(clamp_temperature(Provider::anthropic, -0.5), 0.0);
    EXPECT_EQ(clamp_temperature(Provider::anthropic, 0.35), 0.35);
    EXPECT_EQ(clamp_temperature(Provider::openai, 1.5), 1.5);
    // Mistral's ceiling is 1.5, lower than OpenAI's, which lets 1.5 through.
    EXPECT_EQ(clamp_temperature(Provider::mistral, 2.0), 1.5);
    EXPECT_FALSE(anthropic_rejects_temperature("claude-opus-4-6"));
    EXPECT_FALSE(openai_is_reasoning_model("gpt-4o"));
    // A name that merely contains "o3" after another word is not treated as a reasoning model.
    EXPECT_FALSE(openai_is_reasoning_model("chatgpt-o3"));
}

TEST(Endpoints, ComeFromTheBaseUrlsAndKeepModelIdsInOneSegment) {
    // One base URL ends with a slash and the other does not. The expected endpoints show exactly
    // one slash in both cases.
    ScopedEnv google("QUORVANE_GOOGLE_BASE_URL", "http://127.0.0.1:9/");
    ScopedEnv anthropic("QUORVANE_ANTHROPIC_BASE_URL", "http://127.0.0.1:8");
    auto r = request_for(Provider::google, "gemini-2.5-pro");
    EXPECT_EQ(vendor_endpoint(r), "http://127.0.0.1:9/v1beta/models/gemini-2.5-pro:generateContent");
    r.model = "models/x/../y?key=z";
    // Slashes, "?" and "=" in the model id are percent-encoded, so the id stays one path segment
    // and cannot add path steps or a query string.
    EXPECT_EQ(vendor_endpoint(r), "http://127.0.0.1:9/v1beta/models/x%2F..%2Fy%3Fkey%3Dz:generateContent");
    // The Anthropic endpoint does not contain the model.
    EXPECT_EQ(vendor_endpoint(request_for(Provider::anthropic, "m")), "http://127.0.0.1:8/v1/messages");
}

TEST(Providers, UnknownIdsFailAtOnce) {
    EXPECT_EQ(parse_provider("mistral"), Provider::mistral);
    try {
        // The error message repeats the unknown id.
        parse_provider("cohere");
        FAIL() << "no error";
    } catch (const UnknownProviderError& e) {
        EXPECT_STREQ(e.what(), "Unknown provider: cohere");
    }
    VendorFakes fakes;
    // An enum value outside the known providers also fails inside call_vendor, and its message
    // shows the raw number.
    auto r = request_for(static_cast<Provider>(9), "m");
    try {
        run(call_vendor(r));
        FAIL() << "no error";
    } catch (const UnknownProviderError& e) {
        EXPECT_STREQ(e.what(), "Unknown provider: 9");
    }
}

// ---- calls against the fakes ------------------------------------------------------------------------

struct LiveCase {
    Provider provider;
    std::string model;
};

class LiveCall : public testing::TestWithParam<LiveCase> {
protected:
    VendorFakes fakes;
};

TEST_P(LiveCall, SendsTheBuiltBodyWithTheKeyInAHeaderAndReadsTheAnswer) {
    const auto [provider, model] = GetParam();
    auto& fake = fakes.of(provider);
    fake.push(VendorScript::answer(R"({"ok": true})"));
    // A temperature of 1.8 is above the Anthropic and Mistral ceilings, so clamping is part of the
    // body that must match exactly.
    ChatRequest r = request_for(provider, model, 1.8);
    r.json_answer = true;
    r.anthropic_system = SystemPromptForm::cached;

    const ChatAnswer answer = run(call_vendor(r));
    EXPECT_EQ(answer.text(), R"({"ok": true})");
    EXPECT_FALSE(answer.truncated);
    EXPECT_TRUE(answer.has_choices);
    EXPECT_GT(answer.usage.input_tokens, 0);

    ASSERT_EQ(fake.request_count(), 1u);
    const auto seen = fake.last_request();
    // The fake received byte for byte the body that vendor_request_body builds.
    EXPECT_EQ(seen.body_text, dump_compact(vendor_request_body(r)));  // accepted by the fake's API checks
    EXPECT_EQ(seen.key, test_key(provider));
    EXPECT_EQ(seen.system, "SYS");
    EXPECT_EQ(seen.model, model);
    // An empty query and a path without the key together show the key travels only in headers.
    EXPECT_EQ(seen.query, "");
    EXPECT_EQ(seen.path.find(test_key(provider)), std::string::npos);
    if (provider == Provider::anthropic) {
        EXPECT_EQ(seen.headers.get("anthropic-version"), "2023-06-01");
    }
    if (provider == Provider::google) {
        EXPECT_EQ(seen.headers.get("x-goog-api-key"), test_key(provider));
        EXPECT_FALSE(seen.headers.contains("Authorization"));
    }
}

INSTANTIATE_TEST_SUITE_P(Vendors, LiveCall,
                         testing::Values(LiveCase{Provider::anthropic, "claude-sonnet-4-6"},
                                         LiveCase{Provider::openai, "gpt-4.1"}, LiveCase{Provider::openai, "gpt-5"},
                                         LiveCase{Provider::google, "gemini-2.5-pro"},
                                         LiveCase{Provider::mistral, "mistral-large-latest"}),
                         [](const testing::TestParamInfo<LiveCase>& info) {
                             // Uses the index, because model ids contain dots and hyphens, and the
                             // two OpenAI cases would otherwise need distinct names.
                             return std::string(to_string(info.param.provider)) + "_" + std::to_string(info.index);
                         });

TEST(LiveCallRefusals, TheFakesRefuseWhatTheVendorsRefuse) {
    // The fakes hold the published constraints, so a body our builders never produce is refused
    // the way the vendor refuses it.
    VendorFakes fakes;
    ChatRequest r = request_for(Provider::openai, "gpt-4.1");
    r.json_answer = true;
    // Neither text contains the word json while json_answer is set. The fake rejects this with a
    // permanent error, as the quoted message shows.
    r.user = "Answer briefly.";
    r.system = "Be brief.";
    try {
        run(call_vendor(r));
        FAIL() << "no error";
    } catch (const VendorError& e) {
        EXPECT_EQ(e.failure(), VendorFailure::permanent);
        EXPECT_NE(std::string(e.what()).find("must contain the word 'json'"), std::string::npos);
    }
}

// ---- failure classes ----------------------------------------------------------------------------------

struct FailureCase {
    std::string name;
    Provider provider;
    VendorScript script;
    VendorFailure failure;
    int status;
    std::string message;  // the whole error text
};

// Each entry is a scripted vendor error and the class, status and full what() text it must
// produce. The text is "status type: message", or "status: body" when the answer is not JSON. The
// class comes from status and content together: Anthropic credit exhaustion is no_credit at both
// 400 and 429, and the second case's capitalisation matches too, while a plain 429 rate limit is
// transient. Google's quota 429 is transient, and its "Unsupported MIME type" 500 is permanent.
std::vector<FailureCase> failure_cases() {
    const std::string quota = "You exceeded your current quota, please check your plan and billing details.";
    return {
        {"anthropic_401", Provider::anthropic, VendorScript::reject_key(), VendorFailure::rejected_key, 401,
         "401 authentication_error: invalid x-api-key"},
        {"anthropic_403", Provider::anthropic, VendorScript::permission_denied(), VendorFailure::rejected_key, 403,
         "403 permission_error: Your API key does not have permission to use the specified resource."},
        {"anthropic_credit_400", Provider::anthropic, VendorScript::no_credit(), VendorFailure::no_credit, 400,
         "400 invalid_request_error: Your credit balance is too low to access the Anthropic API. Please go to Plans & "
         "Billing to upgrade or purchase credits."},
        {"anthropic_credit_429", Provider::anthropic,
         VendorScript::error(429, "rate_limit_error", "Your Credit Balance is too low"), VendorFailure::no_credit, 429,
         "429 rate_limit_error: Your Credit Balance is too low"},
        {"anthropic_rate_limit", Provider::anthropic, VendorScript::error(429, "rate_limit_error", "Number of requests"),
         VendorFailure::transient, 429, "429 rate_limit_error: Number of requests"},
        {"anthropic_404", Provider::anthropic, VendorScript::error(404, "not_found_error", "model: claude-x"),
         VendorFailure::permanent, 404, "404 not_found_error: model: claude-x"},
        {"anthropic_422", Provider::anthropic, VendorScript::error(422, "invalid_request_error", "bad"),
         VendorFailure::permanent, 422, "422 invalid_request_error: bad"},
        {"anthropic_529", Provider::anthropic, VendorScript::server_error(), VendorFailure::transient, 529,
         "529 overloaded_error: Overloaded"},
        {"anthropic_not_json", Provider::anthropic, VendorScript::raw(502, "<html>Bad gateway</html>"),
         VendorFailure::transient, 502, "502: <html>Bad gateway</html>"},
        {"openai_401_echoing_the_key", Provider::openai, VendorScript::reject_key(), VendorFailure::rejected_key, 401,
         "401 invalid_request_error: Incorrect API key provided: [redacted]. You can find your API key at "
         "https://platform.openai.com/account/api-keys."},
        {"openai_403", Provider::openai, VendorScript::permission_denied(), VendorFailure::rejected_key, 403,
         "403 invalid_request_error: You have insufficient permissions for this operation. Missing scopes: "
         "model.request."},
        {"openai_quota", Provider::openai, VendorScript::no_credit(), VendorFailure::no_credit, 429,
         "429 insufficient_quota: " + quota},
        {"openai_400", Provider::openai, VendorScript::error(400, "invalid_request_error", "bad"),
         VendorFailure::permanent, 400, "400 invalid_request_error: bad"},
        {"openai_500", Provider::openai, VendorScript::server_error(), VendorFailure::transient, 500,
         "500 server_error: The server had an error while processing your request. Sorry about that!"},
        {"google_bad_key", Provider::google, VendorScript::reject_key(), VendorFailure::rejected_key, 400,
         "400 INVALID_ARGUMENT: API key not valid. Please pass a valid API key."},
        {"google_permission", Provider::google, VendorScript::permission_denied(), VendorFailure::rejected_key, 403,
         "403 PERMISSION_DENIED: Permission denied: this API key may not use the model."},
        {"google_404", Provider::google, VendorScript::error(404, "NOT_FOUND", "models/gemini-9 is not found"),
         VendorFailure::permanent, 404, "404 NOT_FOUND: models/gemini-9 is not found"},
        {"google_unsupported", Provider::google,
         VendorScript::error(500, "INTERNAL", "Unsupported MIME type for this model"), VendorFailure::permanent, 500,
         "500 INTERNAL: Unsupported MIME type for this model"},
        {"google_quota_is_transient", Provider::google, VendorScript::no_credit(), VendorFailure::transient, 429,
         "429 RESOURCE_EXHAUSTED: " + quota},
        {"google_503", Provider::google, VendorScript::server_error(), VendorFailure::transient, 503,
         "503 UNAVAILABLE: The model is overloaded. Please try again later."},
        {"mistral_401", Provider::mistral, VendorScript::reject_key(), VendorFailure::rejected_key, 401,
         "401: Unauthorized"},
        {"mistral_quota", Provider::mistral, VendorScript::no_credit(), VendorFailure::no_credit, 429,
         "429 invalid_request_error: You have exceeded your current quota, please check your plan and billing "
         "details."},
        {"mistral_422", Provider::mistral, VendorScript::error(422, "invalid_request_message_error", "bad"),
         VendorFailure::permanent, 422, "422 invalid_request_message_error: bad"},
        {"mistral_503", Provider::mistral, VendorScript::server_error(), VendorFailure::transient, 503,
         "503 internal_server_error: Service unavailable."},
    };
}

class FailureClasses : public testing::TestWithParam<FailureCase> {
protected:
    VendorFakes fakes;
};

TEST_P(FailureClasses, AreReadFromTheVendorsErrorAnswers) {
    const FailureCase& c = GetParam();
    fakes.of(c.provider).push(c.script);
    try {
        // Anthropic, OpenAI and Mistral cases use the placeholder model "m", while Google cases
        // get a gemini model name.
        run(call_vendor(request_for(c.provider, c.provider == Provider::google ? "gemini-2.5-pro" : "m")));
        FAIL() << "no error";
    } catch (const VendorError& e) {
        EXPECT_EQ(e.failure(), c.failure) << to_string(e.failure());
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.provider(), c.provider);
        EXPECT_EQ(std::string(e.what()), c.message);
        // The key never appears in the error text, including for vendors whose answers echo it.
        EXPECT_EQ(std::string(e.what()).find(test_key(c.provider)), std::string::npos);
    }
    // Exactly one request reaches the fake, so failures are not retried inside call_vendor.
    EXPECT_EQ(fakes.of(c.provider).request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Vendors, FailureClasses, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(TransportFailures, TimeOutsAndRefusedConnectionsAreTransientWithoutStatus) {
    VendorFakes fakes;
    fakes.google.push(VendorScript::hang());
    ChatRequest r = request_for(Provider::google, "gemini-2.5-pro");
    // A 200 ms timeout against a fake that never answers gives a transient failure with status 0,
    // since no HTTP status was ever received.
    r.timeout = std::chrono::milliseconds(200);
    try {
        run(call_vendor(r));
        FAIL() << "no error";
    } catch (const VendorError& e) {
        EXPECT_EQ(e.failure(), VendorFailure::transient);
        EXPECT_EQ(e.status(), 0);
        EXPECT_EQ(std::string(e.what()).find(test_key(Provider::google)), std::string::npos);
        // The message carries no "?", so no query string reaches the error text.
        EXPECT_EQ(std::string(e.what()).find('?'), std::string::npos);
    }
    // Confirms the client closed the connection after the timeout instead of leaving it open.
    EXPECT_TRUE(fakes.google.wait_for_disconnects(1));

    // A port nobody listens on: the connection is refused.
    std::string closed_base;
    {
        // The fake is destroyed at the end of this scope, so its base URL points to a port that
        // refuses connections.
        fakes::AnthropicFake gone;
        closed_base = gone.base_url();
    }
    ScopedEnv base("QUORVANE_ANTHROPIC_BASE_URL", closed_base);
    try {
        run(call_vendor(request_for(Provider::anthropic, "m")));
        FAIL() << "no error";
    } catch (const VendorError& e) {
        EXPECT_EQ(e.failure(), VendorFailure::transient);
        EXPECT_EQ(e.status(), 0);
    }
}

TEST(Keys, AreLookedUpAfreshOnEveryCallAndNeverSentWhenMissing) {
    VendorFakes fakes;
    const auto r = request_for(Provider::openai, "gpt-4.1");
    fakes.openai.set_default(VendorScript::answer("a"));
    // The first call uses the key the fakes provide by default.
    run(call_vendor(r));
    {
        // A changed environment variable is used on the very next call, so the key is not cached
        // across calls.
        ScopedEnv rotated("OPENAI_API_KEY", "rotated-key");
        run(call_vendor(r));
    }
    {
        // A key made only of whitespace counts as missing and fails with missing_key before any
        // request is sent.
        ScopedEnv blank("OPENAI_API_KEY", "   ");
        try {
            run(call_vendor(r));
            FAIL() << "no error";
        } catch (const VendorError& e) {
            EXPECT_EQ(e.failure(), VendorFailure::missing_key);
        }
    }
    {
        // A key containing CR/LF is refused with a VendorError instead of being written into a
        // header.
        ScopedEnv injected("OPENAI_API_KEY", "abc\r\nX-Evil: 1");
        EXPECT_THROW(run(call_vendor(r)), VendorError);
    }
    const auto seen = fakes.openai.requests();
    // Only the two good calls reached the fake. The blank and the injected key never did.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].key, test_key(Provider::openai));
    EXPECT_EQ(seen[1].key, "rotated-key");
}

// A memory keychain that counts reads per account and notes the threads they ran on.
class CountingKeychain final : public Keychain {
public:
    // Counts the read and notes the calling thread under the lock, because reads can come from
    // other threads.
    std::optional<std::string> get(std::string_view account) override {
        std::lock_guard lock(mutex_);
        ++reads_[std::string(account)];
        threads_.insert(std::this_thread::get_id());
        return inner_->get(account);
    }
    void set(std::string_view account, std::string_view secret) override { inner_->set(account, secret); }
    bool remove(std::string_view account) override { return inner_->remove(account); }

    // operator[] adds an entry with a count of zero for an account that was never read.
    int reads(const std::string& account) {
        std::lock_guard lock(mutex_);
        return reads_[account];
    }
    // Returns a copy, so the caller can inspect it without holding the lock.
    std::set<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, int> reads_;
    std::set<std::thread::id> threads_;
    // Every call is passed on to a memory keychain, so set, remove and get work without a real
    // system store.
    std::shared_ptr<Keychain> inner_ = make_memory_keychain();
};

TEST(Keys, TheKeychainIsReadOnceOffTheLoopAndAChangedKeyIsUsedNext) {
    VendorFakes fakes;
    auto keychain = std::make_shared<CountingKeychain>();
    set_system_keychain(keychain);
    // Clears the keychain probe state, so this test's keychain is probed from scratch instead of
    // reusing an earlier result.
    reset_keychain_probe();
    // The destructor puts back the default keychain and probe even when an ASSERT leaves the test
    // early.
    struct Restore {
        ~Restore() {
            set_system_keychain(nullptr);
            reset_keychain_probe();
        }
    } restore;
    keychain->set("openai", "keychain-key-1");
    fakes.openai.set_default(VendorScript::answer("a"));
    const auto r = request_for(Provider::openai, "gpt-4.1");

    for (int i = 0; i < 3; ++i) run(call_vendor(r));
    // Three calls read the keychain only once, so its value is cached between calls.
    EXPECT_EQ(keychain->reads("openai"), 1);
    // Every keychain read (the availability probe's included) ran off the calling loop's thread.
    EXPECT_EQ(keychain->threads().count(std::this_thread::get_id()), 0u);

    // After set_key the next call uses the new key instead of the cached one.
    set_key("openai", "keychain-key-2");
    run(call_vendor(r));
    ASSERT_TRUE(delete_key("openai"));
    // Once the keychain item is gone, the key is taken from the environment again.
    run(call_vendor(r));  // back to the environment's key

    std::vector<std::string> keys;
    for (const auto& seen : fakes.openai.requests()) keys.push_back(seen.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"keychain-key-1", "keychain-key-1", "keychain-key-1", "keychain-key-2",
                                              test_key(Provider::openai)}));
}

TEST(BeforeSend, SeesThePayloadAndCanRefuseTheCall) {
    VendorFakes fakes;
    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    ChatRequest r = request_for(Provider::mistral, "mistral-large-latest");
    json seen;
    // The callback sees the payload before anything is sent, and throwing from it cancels the
    // call.
    r.before_send = [&seen](const json& payload) {
        seen = payload;
        throw Refused("blocked");
    };
    // The callback's own exception type comes out of call_vendor unchanged, not wrapped in a
    // VendorError.
    EXPECT_THROW(run(call_vendor(r)), Refused);
    // The payload handed to the callback holds only the system prompt and the messages: no model,
    // token cap or temperature.
    EXPECT_EQ(dump_compact(seen), R"({"system":"SYS","messages":[{"role":"user","content":"Answer in JSON."}]})");
    // The refused call never reached the fake.
    EXPECT_EQ(fakes.mistral.request_count(), 0u);
}

// ---- answers ----------------------------------------------------------------------------------------

TEST(Answers, TruncationNoChoicesNullContentAndToolCalls) {
    VendorFakes fakes;
    const std::vector<FakeToolCall> calls{{"call_1", "web_search", json{{"query", "x"}}}};
    // Each vendor names the stop differently. Google reports a tool call with the ordinary "STOP".
    struct Expect {
        Provider provider;
        std::string stop_on_truncation;
        std::string tool_stop;
    };
    for (const auto& e : {Expect{Provider::anthropic, "max_tokens", "tool_use"},
                          Expect{Provider::openai, "length", "tool_calls"},
                          Expect{Provider::google, "MAX_TOKENS", "STOP"},
                          Expect{Provider::mistral, "length", "tool_calls"}}) {
        SCOPED_TRACE(provider_id(e.provider));
        auto& fake = fakes.of(e.provider);
        const auto r = request_for(e.provider, e.provider == Provider::google ? "gemini-2.5-pro" : "m");

        // The truncated text is still returned as is, with truncated set and the vendor's own stop
        // reason.
        fake.push(VendorScript::truncated("{\"a\": "));
        ChatAnswer cut = run(call_vendor(r));
        EXPECT_TRUE(cut.truncated);
        EXPECT_EQ(cut.stop_reason, e.stop_on_truncation);
        EXPECT_EQ(cut.text(), "{\"a\": ");

        fake.push(VendorScript::no_choices());
        ChatAnswer none = run(call_vendor(r));
        EXPECT_TRUE(none.text().empty());
        // Only Anthropic answers report has_choices when nothing came back, because its answers
        // are not built from a choices list.
        EXPECT_EQ(none.has_choices, e.provider == Provider::anthropic);

        fake.push(VendorScript::null_content());
        ChatAnswer null = run(call_vendor(r));
        EXPECT_TRUE(null.text().empty());
        // content_null is not checked for Anthropic. The other vendors mark a null message content
        // explicitly.
        if (e.provider != Provider::anthropic) {
            EXPECT_TRUE(null.content_null);
        }

        fake.push(VendorScript::tool_calls(calls));
        ChatAnswer tools = run(call_vendor(r));
        EXPECT_EQ(tools.stop_reason, e.tool_stop);
        switch (e.provider) {
            case Provider::anthropic:
                EXPECT_EQ(tools.body["content"][0]["input"]["query"], "x");
                EXPECT_EQ(tools.body["content"][0]["id"], "call_1");
                break;
            case Provider::openai:
            case Provider::mistral:
                // OpenAI and Mistral carry tool arguments as a compact JSON string, with the
                // message content null. Anthropic and Google carry them as objects.
                EXPECT_EQ(tools.body["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], R"({"query":"x"})");
                EXPECT_TRUE(tools.content_null);
                break;
            case Provider::google:
                EXPECT_EQ(tools.body["candidates"][0]["content"]["parts"][0]["functionCall"]["args"]["query"], "x");
                break;
        }
    }
}

TEST(Answers, ListContentAndThoughtPartsYieldOnlyText) {
    VendorFakes fakes;
    // Mistral can return content as a list. The thinking part is skipped, and only the text part
    // makes up text().
    fakes.mistral.push(VendorScript::raw(
        200, R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":[)"
             R"({"type":"thinking","thinking":[{"type":"text","text":"hmm"}]},{"type":"text","text":"{\"a\":1}"}]}}]})"));
    EXPECT_EQ(run(call_vendor(request_for(Provider::mistral, "magistral-medium-latest"))).text(), R"({"a":1})");

    // Google parts flagged thought are left out, and the remaining text parts stay separate
    // entries in text_parts.
    fakes.google.push(VendorScript::raw(
        200, R"({"candidates":[{"content":{"role":"model","parts":[{"text":"thinking...","thought":true},{"text":"A"},{"text":"B"}]},"finishReason":"STOP"}]})"));
    const ChatAnswer answer = run(call_vendor(request_for(Provider::google, "gemini-2.5-pro")));
    EXPECT_EQ(answer.text_parts, (std::vector<std::string>{"A", "B"}));

    // A 200 answer whose body is not JSON is classed as transient, not as an empty answer.
    fakes.anthropic.push(VendorScript::raw(200, "not json"));
    try {
        run(call_vendor(request_for(Provider::anthropic, "m")));
        FAIL() << "no error";
    } catch (const VendorError& e) {
        EXPECT_EQ(e.failure(), VendorFailure::transient);
    }
}

// ---- the callable for plain text calls -----------------------------------------------------------------

TEST(TextCall, ReturnsTheAnswerTextAndLetsTheCallerTranslateFailures) {
    VendorFakes fakes;
    struct JudgeError : std::runtime_error {
        JudgeError(int status, const std::string& m) : std::runtime_error(m), status(status) {}
        int status;
    };
    // The fields are positional: provider, model, a max_tokens of 400, temperature 0.0, the plain
    // system form and a 60 second timeout. The body checks below confirm this order.
    TextCall call = make_text_call({Provider::anthropic, "claude-sonnet-4-6", 400, 0.0, SystemPromptForm::plain,
                                    std::chrono::seconds(60)},
                                   [](const VendorError& e) { throw JudgeError(e.status(), e.what()); });
    fakes.anthropic.push(VendorScript::answer("{\"label\": \"neutral\"}"));
    EXPECT_EQ(run(call("sys", "user")), "{\"label\": \"neutral\"}");
    const auto body = fakes.anthropic.last_request().body;
    EXPECT_EQ(body["max_tokens"], 400);
    // The temperature of 0.0 from the configuration is still sent, and the plain form leaves
    // system as a string.
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["system"], "sys");

    fakes.anthropic.push(VendorScript::reject_key());
    try {
        run(call("sys", "user"));
        FAIL() << "no error";
    } catch (const JudgeError& e) {
        // The translator received the status of the 401 key rejection unchanged.
        EXPECT_EQ(e.status, 401);
    }
}

}  // namespace
}  // namespace qv
