// The vendor tool loops against the vendor fakes, with a scripted tool executor: the shape of each
// vendor's follow-up turns (which the fakes check as the vendors do), the iteration and tool-call
// budgets, the forced final answer, failure classes, the guard's labels, cancellation, and the
// model client driving a loop end to end.
#include "backend/panel/tool_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <map>
#include <mutex>

#include "backend/panel/errors.hpp"
#include "backend/panel/retry_wait.hpp"
#include "backend/settings/secret_store.hpp"
#include "tests/fakes/panel_responder.hpp"
#include "tests/panel/vendor_support.hpp"

namespace qv {
namespace {

using fakes::FakeToolCall;
using fakes::VendorScript;
using test::run;
using test::VendorFakes;

const std::string SEAT = "Strategist";

std::string model_of(Provider provider) {
    switch (provider) {
        case Provider::anthropic: return "claude-sonnet-4-6";
        case Provider::openai: return "gpt-4.1";
        case Provider::google: return "gemini-3-pro-preview";
        case Provider::mistral: return "mistral-large-latest";
    }
    return "m";
}

PanelMemberConfig seat_of(Provider provider, std::string model = "") {
    PanelMemberConfig seat;
    seat.name = SEAT;
    seat.provider = provider;
    seat.model = model.empty() ? model_of(provider) : std::move(model);
    seat.role = "You weigh long-term consequences.";
    seat.temperature = 0.7;
    return seat;
}

ToolLoopCall call_of(Provider provider, std::string model = "") {
    return ToolLoopCall{seat_of(provider, std::move(model)), "You are a panel member.", "Is the plan sound?", 16384};
}

// Runs tools from a script: a result per tool name (default {"ok": "<name>"}), or a throw.
class ScriptedExecutor : public ToolExecutor {
public:
    struct Executed {
        std::string name;
        json arguments;
        std::string seat;
    };

    std::map<std::string, std::string> results;
    std::map<std::string, std::string> throws;
    std::function<void()> on_execute;

    void prepare(const std::string& seat_name) override { prepared.push_back(seat_name); }

    json anthropic_tools() const override {
        json tool = json::object();
        tool["name"] = "web_search";
        tool["description"] = "Search the web";
        tool["input_schema"] = schema();
        return json::array({tool});
    }
    json openai_tools() const override {
        json function = json::object();
        function["name"] = "web_search";
        function["description"] = "Search the web";
        function["parameters"] = schema();
        json tool = json::object();
        tool["type"] = "function";
        tool["function"] = function;
        return json::array({tool});
    }
    json google_function_declarations() const override {
        json declaration = json::object();
        declaration["name"] = "web_search";
        declaration["description"] = "Search the web";
        declaration["parameters"] = schema();
        return json::array({declaration});
    }

    awaitable<std::string> execute(std::string name, json arguments, std::string seat_name) override {
        executed.push_back({name, arguments, seat_name});
        if (on_execute) on_execute();
        if (auto it = throws.find(name); it != throws.end()) throw std::runtime_error(it->second);
        if (auto it = results.find(name); it != results.end()) co_return it->second;
        co_return dump_compact(json{{"ok", name}});
    }

    std::vector<Executed> executed;
    std::vector<std::string> prepared;

private:
    static json schema() {
        return json::parse(R"({"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]})");
    }
};

FakeToolCall tool_call(int n, std::string name = "web_search") {
    return FakeToolCall{"call_" + std::to_string(n), std::move(name), fakes::vendor_json{{"query", "q" + std::to_string(n)}}};
}

std::vector<FakeToolCall> tool_calls(int first, int count) {
    std::vector<FakeToolCall> calls;
    for (int i = 0; i < count; ++i) calls.push_back(tool_call(first + i));
    return calls;
}

// The tool results of the last results turn of a request body, in order, as text.
std::vector<std::string> results_in(Provider provider, const json& body) {
    std::vector<std::string> out;
    switch (provider) {
        case Provider::anthropic: {
            const json& last = body["messages"].back();
            for (const auto& block : last["content"]) {
                if (block.value("type", "") == "tool_result") out.push_back(block["content"].get<std::string>());
            }
            break;
        }
        case Provider::openai:
        case Provider::mistral:
            // The tool messages after the last assistant turn.
            for (const auto& m : body["messages"]) {
                if (m.value("role", "") == "assistant") out.clear();
                if (m.value("role", "") == "tool") out.push_back(m["content"].get<std::string>());
            }
            break;
        case Provider::google: {
            const json& last = body["contents"].back();
            for (const auto& part : last["parts"]) {
                if (part.contains("functionResponse")) out.push_back(dump_compact(part["functionResponse"]["response"]));
            }
            break;
        }
    }
    return out;
}

bool offers_tools(Provider provider, const json& body) {
    switch (provider) {
        case Provider::anthropic: return body.contains("tools");
        case Provider::openai:
        case Provider::mistral: return body.contains("tools") && body.value("tool_choice", "") == "auto";
        case Provider::google:
            return body.contains("tools") && body["tools"][0]["functionDeclarations"][0]["name"] == "web_search";
    }
    return false;
}

// The number of turns after the system prompt.
std::size_t turns_in(Provider provider, const json& body) {
    if (provider == Provider::google) return body["contents"].size();
    if (provider == Provider::anthropic) return body["messages"].size();
    return body["messages"].size() - 1;
}

struct Outcome {
    std::string kind;     // error kind name, "none" for success
    std::string message;  // the error's text, or the answer
};

Outcome outcome_of(awaitable<std::string> task) {
    try {
        return {"none", run(std::move(task))};
    } catch (const Error& e) {
        return {std::string(e.name()), e.what()};
    }
}

class ToolLoopTest : public testing::Test {
protected:
    ToolLoopOptions options() {
        ToolLoopOptions o;
        o.backoff_scale = 0.0;
        o.guard.scan = [this](const json& payload, const std::string& label) {
            std::lock_guard lock(mutex_);
            scans_.emplace_back(label, payload);
        };
        return o;
    }
    std::vector<std::pair<std::string, json>> scans() {
        std::lock_guard lock(mutex_);
        return scans_;
    }

    VendorFakes fakes;
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, json>> scans_;
};

class LoopPerVendor : public ToolLoopTest, public testing::WithParamInterface<Provider> {};

std::string vendor_name(const testing::TestParamInfo<Provider>& info) { return provider_id(info.param); }

// ---- the common frame, per vendor -----------------------------------------------------------------------

TEST_P(LoopPerVendor, TextOnTheFirstCallCostsOneCallAndNoTool) {
    const Provider provider = GetParam();
    fakes.of(provider).push(VendorScript::answer("  {\"core_position\": \"yes\"}\n"));

    // Anthropic and Gemini answers are trimmed; a Chat Completions answer is taken as it came.
    const bool chat_completions = provider == Provider::openai || provider == Provider::mistral;
    EXPECT_EQ(run(run_tool_loop(call_of(provider), executor, options())),
              chat_completions ? "  {\"core_position\": \"yes\"}\n" : "{\"core_position\": \"yes\"}");
    ASSERT_EQ(fakes.of(provider).request_count(), 1u);
    EXPECT_TRUE(offers_tools(provider, fakes.of(provider).last_request().body));
    EXPECT_TRUE(executor->executed.empty());
    ASSERT_EQ(scans().size(), 1u);
    EXPECT_EQ(scans()[0].first, provider_id(provider) + "_tool_loop/" + SEAT);
}

TEST_P(LoopPerVendor, FourCallsInOneAnswerGetFourResultsInOneReply) {
    const Provider provider = GetParam();
    auto& fake = fakes.of(provider);
    executor->results["fetch"] = R"({"error": "fetch refused"})";
    std::vector<FakeToolCall> calls = tool_calls(1, 3);
    calls.push_back(tool_call(4, "fetch"));
    fake.push(VendorScript::tool_calls(calls));
    fake.push(VendorScript::answer("done"));

    EXPECT_EQ(run(run_tool_loop(call_of(provider), executor, options())), "done");

    ASSERT_EQ(executor->executed.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(executor->executed[i].seat, SEAT);
        const json& arguments = executor->executed[i].arguments;
        // Chat Completions hands the arguments over as the JSON text the model wrote.
        const json parsed = arguments.is_string() ? parse_json(arguments.get<std::string>()) : arguments;
        EXPECT_EQ(parsed["query"], "q" + std::to_string(i + 1));
    }
    EXPECT_EQ(executor->executed[3].name, "fetch");

    // The fake accepted the follow-up, so calls and results were paired as the vendor demands.
    ASSERT_EQ(fake.request_count(), 2u);
    const json& body = fake.last_request().body;
    EXPECT_EQ(turns_in(provider, body), provider == Provider::openai || provider == Provider::mistral ? 6u : 3u);
    const auto results = results_in(provider, body);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(parse_json(results[0]), json({{"ok", "web_search"}}));
    EXPECT_EQ(parse_json(results[3]), json({{"error", "fetch refused"}}));  // the failing tool's object, and on we go
    EXPECT_TRUE(offers_tools(provider, body));
}

TEST_P(LoopPerVendor, FifteenToolIterationsEndInAForcedFinalThatMayCallNoTool) {
    const Provider provider = GetParam();
    auto& fake = fakes.of(provider);
    for (int i = 0; i < ToolLoop::MAX_ITERATIONS; ++i) fake.push(VendorScript::tool_calls({tool_call(i)}));
    fake.push(VendorScript::answer("final answer"));

    EXPECT_EQ(run(run_tool_loop(call_of(provider), executor, options())), "final answer");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 16u);
    EXPECT_EQ(executor->executed.size(), 15u);
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(offers_tools(provider, requests[i].body)) << i;
    const json& last = requests[15].body;
    if (provider == Provider::anthropic) {
        // Anthropic refuses tool blocks in a request without tools: they stay, and none may be called.
        EXPECT_EQ(last["tools"], requests[14].body["tools"]);
        EXPECT_EQ(last["tool_choice"], json({{"type", "none"}}));
    } else {
        EXPECT_FALSE(last.contains("tools"));
        EXPECT_FALSE(last.contains("tool_choice"));
    }
    EXPECT_EQ(requests[15].user, std::string(FORCED_FINAL_INSTRUCTION));
    EXPECT_EQ(results_in(provider, requests[14].body).size(), 1u);

    const auto seen = scans();
    ASSERT_EQ(seen.size(), 16u);
    EXPECT_EQ(seen[14].first, provider_id(provider) + "_tool_loop/" + SEAT);
    EXPECT_EQ(seen[15].first, provider_id(provider) + "_tool_loop_forced_final/" + SEAT);
    // The guard sees the whole conversation, tool results included.
    const std::string forced_payload = dump_compact(seen[15].second);
    EXPECT_NE(forced_payload.find("Your tool-use budget for this turn has been exhausted."), std::string::npos);
    EXPECT_NE(forced_payload.find("q14"), std::string::npos);
}

TEST_P(LoopPerVendor, TheFortySixthToolCallFailsTheLoopInMidAnswer) {
    const Provider provider = GetParam();
    auto& fake = fakes.of(provider);
    for (int i = 0; i < 11; ++i) fake.push(VendorScript::tool_calls(tool_calls(i * 4, 4)));  // 44 calls
    fake.push(VendorScript::tool_calls(tool_calls(100, 3)));                                  // 45th, then 46th

    const Outcome out = outcome_of(run_tool_loop(call_of(provider), executor, options()));
    EXPECT_EQ(out.kind, "ToolLoopError");
    EXPECT_EQ(out.message, "Exceeded max tool calls (45) for Strategist");
    EXPECT_EQ(executor->executed.size(), 45u);
    EXPECT_EQ(fake.request_count(), 12u);
}

TEST_P(LoopPerVendor, AThrowingToolBecomesAnErrorObjectAndTheLoopGoesOn) {
    const Provider provider = GetParam();
    auto& fake = fakes.of(provider);
    executor->throws["web_search"] = "socket closed";
    fake.push(VendorScript::tool_calls({tool_call(1)}));
    fake.push(VendorScript::answer("still here"));

    EXPECT_EQ(run(run_tool_loop(call_of(provider), executor, options())), "still here");
    const auto results = results_in(provider, fake.last_request().body);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(parse_json(results[0]), json({{"error", "Tool web_search failed: socket closed"}}));
}

TEST_P(LoopPerVendor, ARejectedKeyInsideTheLoopIsAnAuthErrorAndAMissingKeySendsNothing) {
    const Provider provider = GetParam();
    auto& fake = fakes.of(provider);
    fake.push(VendorScript::tool_calls({tool_call(1)}));
    fake.push(VendorScript::reject_key());
    Outcome out = outcome_of(run_tool_loop(call_of(provider), executor, options()));
    EXPECT_EQ(out.kind, "ModelAuthError");
    EXPECT_NE(out.message.find("rejected the key"), std::string::npos) << out.message;
    EXPECT_EQ(out.message.find(test::test_key(provider)), std::string::npos);

    test::ScopedEnv no_key(std::string(key_env_var(provider_id(provider))), std::nullopt);
    const std::size_t before = fake.request_count();
    out = outcome_of(run_tool_loop(call_of(provider), executor, options()));
    EXPECT_EQ(out.kind, "ModelAuthError");
    EXPECT_NE(out.message.find("API key available"), std::string::npos) << out.message;
    EXPECT_EQ(fake.request_count(), before);
}

TEST_P(LoopPerVendor, TheGuardsRefusalPassesThroughUnchangedAndNothingIsSent) {
    const Provider provider = GetParam();
    auto& fake = fakes.of(provider);
    fake.push(VendorScript::tool_calls({tool_call(1)}));
    ToolLoopOptions o = options();
    int scans_seen = 0;
    o.guard.scan = [&scans_seen](const json&, const std::string&) {
        if (++scans_seen == 2) throw std::logic_error("outbound refused");
    };
    try {
        run(run_tool_loop(call_of(provider), executor, o));
        FAIL() << "no refusal";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "outbound refused");
    }
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_P(LoopPerVendor, CancellationDuringAToolStopsTheLoopBeforeTheNextCall) {
    const Provider provider = GetParam();
    auto& fake = fakes.of(provider);
    fake.set_default(VendorScript::tool_calls({tool_call(1), tool_call(2)}));

    asio::io_context ioc{1};
    asio::cancellation_signal stop;
    executor->on_execute = [&stop] { stop.emit(asio::cancellation_type::terminal); };
    auto future = asio::co_spawn(ioc, run_tool_loop(call_of(provider), executor, options()),
                                 asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    ioc.run();
    try {
        future.get();
        FAIL() << "the loop finished";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(executor->executed.size(), 1u);
    EXPECT_EQ(fake.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Vendors, LoopPerVendor,
                         testing::Values(Provider::anthropic, Provider::openai, Provider::google, Provider::mistral),
                         vendor_name);

// ---- failure classes --------------------------------------------------------------------------------------

struct FailureCase {
    std::string name;
    Provider provider;
    VendorScript script;  // the answer of the second call, after one round of tools
    std::string kind;
    std::string message;
};

std::vector<FailureCase> failure_cases() {
    using S = VendorScript;
    const std::string cap = " truncated the tool-loop response at max_tokens=16384 for Strategist.";
    const std::string reasoning =
        " This usually means the reasoning budget was consumed before the model could produce any visible output — "
        "increase max_tokens or reduce the prompt size.";
    return {
        {"anthropic_400", Provider::anthropic, S::error(400, "invalid_request_error", "bad"), "ToolLoopConfigError",
         "Anthropic rejected the request (400): 400 invalid_request_error: bad"},
        {"anthropic_404", Provider::anthropic, S::error(404, "not_found_error", "model"), "ToolLoopConfigError",
         "Anthropic rejected the request (404): 404 not_found_error: model"},
        {"anthropic_422", Provider::anthropic, S::error(422, "invalid_request_error", "x"), "ToolLoopConfigError",
         "Anthropic rejected the request (422): 422 invalid_request_error: x"},
        {"anthropic_overloaded", Provider::anthropic, S::server_error(), "ToolLoopError",
         "Anthropic tool-loop call failed: 529 overloaded_error: Overloaded"},
        {"anthropic_max_tokens", Provider::anthropic, S::truncated("{\"a\""), "ToolLoopConfigError",
         "Anthropic" + cap + " Increase the budget."},
        {"anthropic_empty_final", Provider::anthropic, S::answer("  "), "ToolLoopError",
         "Anthropic returned empty content on final turn"},
        {"openai_400", Provider::openai, S::error(400, "invalid_request_error", "bad"), "ToolLoopConfigError",
         "OpenAI rejected the request: 400 invalid_request_error: bad"},
        {"openai_500", Provider::openai, S::server_error(), "ToolLoopError",
         "OpenAI tool-loop call failed: 500 server_error: The server had an error while processing your request. "
         "Sorry about that!"},
        {"openai_no_choices", Provider::openai, S::no_choices(), "ToolLoopError", "OpenAI returned no choices"},
        {"openai_length", Provider::openai, S::truncated("{"), "ToolLoopConfigError", "OpenAI" + cap + reasoning},
        {"openai_empty", Provider::openai, S::null_content(), "ToolLoopConfigError",
         "OpenAI returned empty content with finish_reason='stop' for Strategist. Probable causes: content policy "
         "refusal, reasoning-token exhaustion, or a malformed prompt. Retry will not help."},
        {"mistral_422", Provider::mistral, S::error(422, "invalid_request_message_error", "bad"), "ToolLoopConfigError",
         "Mistral rejected the request: 422 invalid_request_message_error: bad"},
        {"mistral_length", Provider::mistral, S::truncated("{"), "ToolLoopConfigError", "Mistral" + cap + reasoning},
        {"google_404_permanent", Provider::google, S::error(404, "NOT_FOUND", "models/x is not found"),
         "ToolLoopConfigError", "Google rejected the request: 404 NOT_FOUND: models/x is not found"},
        {"google_rate_limit_transient", Provider::google,
         S::error(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota)."), "ToolLoopError",
         "Google tool-loop call failed: 429 RESOURCE_EXHAUSTED: Resource has been exhausted (e.g. check quota)."},
        {"google_no_candidates", Provider::google, S::no_choices(), "ToolLoopError", "Google returned no candidates"},
        {"google_nothing", Provider::google, S::null_content(), "ToolLoopError",
         "Google returned neither function calls nor text"},
        {"google_max_tokens", Provider::google, S::truncated(""), "ToolLoopConfigError",
         "Google" + cap + " Increase the budget."},
    };
}

class LoopFailure : public ToolLoopTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(LoopFailure, MapsToItsKindAndMessageWithoutASecondTry) {
    const FailureCase& c = GetParam();
    auto& fake = fakes.of(c.provider);
    fake.push(VendorScript::tool_calls({tool_call(1)}));
    fake.push(c.script);
    fake.set_default(VendorScript::answer("should not be asked"));

    const Outcome out = outcome_of(run_tool_loop(call_of(c.provider), executor, options()));
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(fake.request_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopFailure, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---- the forced final call ----------------------------------------------------------------------------------

struct ForcedCase {
    std::string name;
    Provider provider;
    std::vector<VendorScript> forced;  // the answers after the fifteen iterations
    std::string kind;
    std::string message;
    std::size_t forced_requests;
};

std::vector<ForcedCase> forced_cases() {
    using S = VendorScript;
    return {
        {"transient_then_answer", Provider::anthropic, {S::server_error(), S::server_error(), S::answer("late")}, "none",
         "late", 3},
        {"three_failures", Provider::openai, {S::server_error(), S::server_error(), S::server_error()}, "ToolLoopError",
         "OpenAI forced-final call failed after exhausting 15 tool iterations AND 3 forced-final attempts: 500 "
         "server_error: The server had an error while processing your request. Sorry about that!",
         3},
        {"google_unavailable_thrice", Provider::google, {S::server_error(), S::server_error(), S::server_error()},
         "ToolLoopError",
         "Google forced-final call failed after exhausting 15 tool iterations AND 3 forced-final attempts: 503 "
         "UNAVAILABLE: The model is overloaded. Please try again later.",
         3},
        {"mistral_no_choices_thrice", Provider::mistral, {S::no_choices(), S::no_choices(), S::no_choices()},
         "ToolLoopError",
         "Mistral forced-final call failed after exhausting 15 tool iterations AND 3 forced-final attempts: Mistral "
         "returned no choices",
         3},
        {"google_no_candidates", Provider::google, {S::no_choices()}, "ToolLoopConfigError",
         "Google could not produce a final answer for Strategist after 15 tool iterations + forced-final call.", 1},
        {"anthropic_refused", Provider::anthropic, {S::error(400, "invalid_request_error", "no")}, "ToolLoopConfigError",
         "Anthropic rejected the forced-final call (400): 400 invalid_request_error: no", 1},
        {"mistral_refused", Provider::mistral, {S::error(400, "invalid_request_error", "no")}, "ToolLoopConfigError",
         "Mistral rejected the forced-final call: 400 invalid_request_error: no", 1},
        {"google_refused", Provider::google, {S::error(400, "INVALID_ARGUMENT", "no")}, "ToolLoopConfigError",
         "Google rejected the forced-final call: 400 INVALID_ARGUMENT: no", 1},
        {"anthropic_empty", Provider::anthropic, {S::answer("")}, "ToolLoopConfigError",
         "Anthropic could not produce a final answer for Strategist after 15 tool iterations + forced-final call. "
         "The model returned empty text on both.",
         1},
        {"openai_empty", Provider::openai, {S::null_content()}, "ToolLoopConfigError",
         "OpenAI could not produce a final answer for Strategist after 15 tool iterations + forced-final call.", 1},
        {"google_empty", Provider::google, {S::null_content()}, "ToolLoopConfigError",
         "Google could not produce a final answer for Strategist after 15 tool iterations + forced-final call.", 1},
    };
}

class ForcedFinal : public ToolLoopTest, public testing::WithParamInterface<ForcedCase> {};

TEST_P(ForcedFinal, RetriesTransientFailuresOnlyAndEndsAtOnceOnPermanentOnes) {
    const ForcedCase& c = GetParam();
    auto& fake = fakes.of(c.provider);
    for (int i = 0; i < ToolLoop::MAX_ITERATIONS; ++i) fake.push(VendorScript::tool_calls({tool_call(i)}));
    for (const auto& script : c.forced) fake.push(script);
    fake.set_default(VendorScript::answer("should not be asked"));

    const Outcome out = outcome_of(run_tool_loop(call_of(c.provider), executor, options()));
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(fake.request_count(), 15u + c.forced_requests);
    const auto seen = scans();
    ASSERT_EQ(seen.size(), 15u + c.forced_requests);
    EXPECT_EQ(seen.back().first, provider_id(c.provider) + "_tool_loop_forced_final/" + SEAT);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForcedFinal, testing::ValuesIn(forced_cases()),
                         [](const testing::TestParamInfo<ForcedCase>& info) { return info.param.name; });

// ---- vendor specifics -----------------------------------------------------------------------------------------

TEST_F(ToolLoopTest, AReasoningModelGetsMaxCompletionTokensAndNoTemperatureInEveryCall) {
    for (int i = 0; i < ToolLoop::MAX_ITERATIONS; ++i) fakes.openai.push(VendorScript::tool_calls({tool_call(i)}));
    fakes.openai.push(VendorScript::answer("ok"));

    EXPECT_EQ(run(run_tool_loop(call_of(Provider::openai, "gpt-5"), executor, options())), "ok");
    const auto requests = fakes.openai.requests();
    ASSERT_EQ(requests.size(), 16u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.body["max_completion_tokens"], 16384);
        EXPECT_FALSE(r.body.contains("max_tokens"));
        EXPECT_FALSE(r.body.contains("temperature"));
    }
}

TEST_F(ToolLoopTest, MistralAlwaysSendsMaxTokensAndTheSeatsTemperature) {
    fakes.mistral.push(VendorScript::tool_calls({tool_call(1)}));
    fakes.mistral.push(VendorScript::answer("ok"));
    EXPECT_EQ(run(mistral_tool_loop(call_of(Provider::mistral, "o3-mistral-lookalike"), executor, options())), "ok");
    for (const auto& r : fakes.mistral.requests()) {
        EXPECT_EQ(r.body["max_tokens"], 16384);
        EXPECT_EQ(r.body["temperature"], 0.7);
        EXPECT_EQ(r.key, test::test_key(Provider::mistral));
    }
}

TEST_F(ToolLoopTest, AnthropicSendsTheAnswersBlocksBackUnchangedAndACachedSystemBlock) {
    fakes.anthropic.push(VendorScript::tool_calls({tool_call(1), tool_call(2)}, "Let me look."));
    fakes.anthropic.push(VendorScript::answer("ok"));
    EXPECT_EQ(run(anthropic_tool_loop(call_of(Provider::anthropic), executor, options())), "ok");

    const json& body = fakes.anthropic.last_request().body;
    EXPECT_EQ(body["system"][0]["cache_control"]["type"], "ephemeral");
    EXPECT_EQ(body["temperature"], 0.7);
    const json& assistant = body["messages"][1];
    EXPECT_EQ(assistant["role"], "assistant");
    ASSERT_EQ(assistant["content"].size(), 3u);
    EXPECT_EQ(assistant["content"][0]["text"], "Let me look.");
    EXPECT_EQ(assistant["content"][2]["id"], "call_2");
    const json& results = body["messages"][2]["content"];
    EXPECT_EQ(results[0]["tool_use_id"], "call_1");
    EXPECT_EQ(results[1]["tool_use_id"], "call_2");
}

TEST_F(ToolLoopTest, GeminiGetsItsSignedPartsBackAndNonJsonResultsAsRaw) {
    executor->results["web_search"] = "plain text, not JSON";
    fakes.google.push(VendorScript::tool_calls({tool_call(1), tool_call(2)}));
    fakes.google.push(VendorScript::tool_calls({tool_call(3)}));
    fakes.google.push(VendorScript::answer("ok"));

    EXPECT_EQ(run(google_tool_loop(call_of(Provider::google), executor, options())), "ok");
    const auto requests = fakes.google.requests();
    ASSERT_EQ(requests.size(), 3u);
    const json& contents = requests[2].body["contents"];
    ASSERT_EQ(contents.size(), 5u);
    EXPECT_EQ(contents[1]["role"], "model");
    EXPECT_TRUE(contents[1]["parts"][0]["thoughtSignature"].is_string());
    EXPECT_EQ(contents[1]["parts"][1]["functionCall"]["name"], "web_search");
    EXPECT_EQ(contents[2]["parts"][0]["functionResponse"]["response"], json({{"raw", "plain text, not JSON"}}));
    EXPECT_EQ(contents[2]["parts"][0]["functionResponse"]["name"], "web_search");
    EXPECT_EQ(requests[2].body["generationConfig"]["temperature"], 0.7);
    EXPECT_EQ(requests[2].body["generationConfig"]["maxOutputTokens"], 16384);
}

// ---- the fakes refuse malformed follow-up turns as the vendors do -------------------------------------------

struct MalformedCase {
    std::string name;
    Provider provider;
    std::string conversation;  // JSON of the turns after the system prompt
    std::string message_part;
};

std::vector<MalformedCase> malformed_cases() {
    return {
        {"anthropic_call_without_result", Provider::anthropic,
         R"([{"role":"user","content":"q"},{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"web_search","input":{}}]},{"role":"user","content":"go on"}])",
         "`tool_use` ids were found without `tool_result` blocks immediately after: t1"},
        {"anthropic_result_without_call", Provider::anthropic,
         R"([{"role":"user","content":"q"},{"role":"assistant","content":"hi"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t9","content":"{}"}]}])",
         "unexpected `tool_use_id` found in `tool_result` blocks: t9"},
        {"openai_call_without_result", Provider::openai,
         R"([{"role":"user","content":"q"},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"web_search","arguments":"{}"}}]},{"role":"user","content":"go on"}])",
         "did not have response messages: c1"},
        {"openai_orphan_tool_message", Provider::openai,
         R"([{"role":"user","content":"q"},{"role":"tool","tool_call_id":"c1","content":"{}"}])",
         "must be a response to a preceeding message with 'tool_calls'"},
        {"openai_arguments_object", Provider::openai,
         R"([{"role":"user","content":"q"},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"web_search","arguments":{}}}]},{"role":"tool","tool_call_id":"c1","content":"{}"}])",
         "expected a string"},
        {"mistral_call_without_result", Provider::mistral,
         R"([{"role":"user","content":"q"},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"web_search","arguments":"{}"}}]}])",
         "did not have response messages: c1"},
        {"gemini_rebuilt_call_turn", Provider::google,
         R"([{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"functionCall":{"name":"web_search","args":{}}}]},{"role":"user","parts":[{"functionResponse":{"name":"web_search","response":{}}}]}])",
         "missing a thought_signature"},
        {"gemini_forged_signature", Provider::google,
         R"([{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"functionCall":{"name":"web_search","args":{}},"thoughtSignature":"forged"}]},{"role":"user","parts":[{"functionResponse":{"name":"web_search","response":{}}}]}])",
         "Corrupted thought signature"},
        {"gemini_missing_response", Provider::google,
         R"([{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"functionCall":{"name":"a","args":{}}},{"functionCall":{"name":"b","args":{}}}]},{"role":"user","parts":[{"functionResponse":{"name":"a","response":{}}}]}])",
         "number of function response parts"},
    };
}

class MalformedFollowUp : public ToolLoopTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedFollowUp, IsRefusedWith400AsAPermanentFailure) {
    const MalformedCase& c = GetParam();
    ChatRequest request;
    request.provider = c.provider;
    request.model = model_of(c.provider);
    request.system = "s";
    request.conversation = parse_json(c.conversation);
    request.max_tokens = 100;
    try {
        run(call_vendor(std::move(request)));
        FAIL() << "accepted";
    } catch (const VendorError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.failure(), VendorFailure::permanent);
        EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedFollowUp, testing::ValuesIn(malformed_cases()),
                         [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST_F(ToolLoopTest, AnUnknownProviderFailsBeforeAnythingIsSent) {
    ToolLoopCall call = call_of(Provider::anthropic);
    call.seat.provider = static_cast<Provider>(42);
    try {
        run(run_tool_loop(call, executor, options()));
        FAIL() << "no failure";
    } catch (const UnknownProviderError& e) {
        EXPECT_STREQ(e.what(), "Unknown provider for tool loop: 42");
    }
}

// ---- the model client driving a loop ------------------------------------------------------------------------

const std::string VALID_PHASE1 =
    R"({"core_position": "Adopt the plan", "key_claims": [{"text": "It is cheaper", "evidence": [], )"
    R"("speculation": false, "epistemic_status": "confirmed", "confidence": 0.8}], "uncertainties": [], )"
    R"("questions_for_user": [], "recommendation_draft": "Go ahead"})";

Phase1PromptInput phase1_input() {
    Phase1PromptInput in;
    in.topic = "Should we migrate the billing system?";
    in.goal = "A recommendation";
    in.moderator_rules = "Cite evidence.";
    return in;
}

class LoopClientTest : public ToolLoopTest {
protected:
    ScopedRetryWaitScale no_real_waits_{0.0};
};

class LoopClientPerVendor : public LoopClientTest, public testing::WithParamInterface<Provider> {};

TEST_P(LoopClientPerVendor, APhase1CallThroughTheLoopEndsInAValidatedRecord) {
    const Provider provider = GetParam();
    auto& fake = fakes.of(provider);
    fake.push(VendorScript::tool_calls({tool_call(1)}));
    fake.push(VendorScript::answer("```json\n" + VALID_PHASE1 + "\n```"));
    const ModelClient client(Phase1Config{});

    const Phase1CallResult result =
        run(client.analyse(seat_of(provider), phase1_input(), make_tool_loop_runner(executor, options())));
    EXPECT_EQ(result.output.core_position, "Adopt the plan");
    EXPECT_EQ(executor->prepared, std::vector<std::string>{SEAT});
    ASSERT_EQ(executor->executed.size(), 1u);
    ASSERT_EQ(fake.request_count(), 2u);
    const auto first = fake.requests()[0];
    EXPECT_NE(first.system.find("ANTI-HALLUCINATION PROTOCOL"), std::string::npos);
    EXPECT_NE(first.user.find("Should we migrate the billing system?"), std::string::npos);
    EXPECT_TRUE(offers_tools(provider, first.body));
}

TEST_P(LoopClientPerVendor, ARejectedKeyInsideTheLoopIsNotRetried) {
    const Provider provider = GetParam();
    auto& fake = fakes.of(provider);
    fake.push(VendorScript::tool_calls({tool_call(1)}));
    fake.set_default(VendorScript::permission_denied());
    std::vector<double> waits;
    ModelClientOptions client_options;
    client_options.on_retry_wait = [&waits](double s) { waits.push_back(s); };
    const ModelClient client(Phase1Config{}, client_options);

    try {
        run(client.analyse(seat_of(provider), phase1_input(), make_tool_loop_runner(executor, options())));
        FAIL() << "no failure";
    } catch (const ModelAuthError& e) {
        EXPECT_NE(std::string(e.what()).find("key"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fake.request_count(), 2u);
    EXPECT_TRUE(waits.empty());
}

TEST_F(LoopClientTest, ATransientLoopFailureIsRetriedAndAPermanentOneIsNot) {
    fakes.openai.push(VendorScript::server_error());
    fakes.openai.push(VendorScript::answer(VALID_PHASE1));
    const ModelClient client(Phase1Config{});
    auto runner = make_tool_loop_runner(executor, options());
    EXPECT_EQ(run(client.analyse(seat_of(Provider::openai), phase1_input(), runner)).output.core_position,
              "Adopt the plan");
    EXPECT_EQ(fakes.openai.request_count(), 2u);

    fakes.openai.push(VendorScript::error(400, "invalid_request_error", "bad tools"));
    try {
        run(client.analyse(seat_of(Provider::openai), phase1_input(), runner));
        FAIL() << "no failure";
    } catch (const ModelConfigError& e) {
        EXPECT_STREQ(e.what(), "Tool loop config error: OpenAI rejected the request: 400 invalid_request_error: bad tools");
    }
    EXPECT_EQ(fakes.openai.request_count(), 3u);
}

TEST_P(LoopClientPerVendor, AScriptedPanelSeatResearchesAndItsResultsReachTheTurnThatAnswers) {
    const Provider provider = GetParam();
    auto& fake = fakes.of(provider);
    fakes::ScriptedPanel panel;
    fake.set_responder(fakes::tool_calling_panel_responder(
        panel, {FakeToolCall{"call_a", "web_search", {{"query", "billing migrations"}}},
                FakeToolCall{"call_b", "url_fetch", {{"url", "https://example.org/report"}}}}));
    executor->results["web_search"] = R"({"results": [{"title": "Migration report"}]})";
    executor->results["url_fetch"] = R"({"content": "Report text"})";
    const ModelClient client(Phase1Config{});

    const Phase1CallResult result =
        run(client.analyse(seat_of(provider), phase1_input(), make_tool_loop_runner(executor, options())));
    EXPECT_FALSE(result.output.core_position.empty());
    ASSERT_EQ(executor->executed.size(), 2u);
    EXPECT_EQ(executor->executed[1].name, "url_fetch");

    ASSERT_EQ(fake.request_count(), 2u);
    const auto answered = fake.last_request();
    ASSERT_EQ(answered.tool_results.size(), 2u);
    EXPECT_EQ(parse_json(answered.tool_results[0]), parse_json(executor->results["web_search"]));
    EXPECT_EQ(parse_json(answered.tool_results[1]), parse_json(executor->results["url_fetch"]));
    ASSERT_EQ(panel.calls().size(), 1u);
    EXPECT_EQ(panel.calls()[0].kind, fakes::CallKind::phase1);
}

INSTANTIATE_TEST_SUITE_P(Vendors, LoopClientPerVendor,
                         testing::Values(Provider::anthropic, Provider::openai, Provider::google, Provider::mistral),
                         vendor_name);

}  // namespace
}  // namespace qv
