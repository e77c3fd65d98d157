// Key tests against the loopback fakes: one request per test, the vendors' refusals, the special
// cases of some slots, the time-out, and no key in any error text.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "backend/settings/key_check.hpp"
#include "backend/settings/key_health.hpp"
#include "backend/settings/service_urls.hpp"
#include "tests/fakes/service_fakes.hpp"
#include "tests/fakes/vendor_fakes.hpp"
#include "tests/fakes/voyage_fake.hpp"
#include "tests/settings/support.hpp"
#include "tests/support/run_awaitable.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

constexpr const char* GOOD = "good-key-0123456789abcdefghij";  // 29 characters, passes Pushover's length check
// Also 29 characters, so it passes the Pushover length check and reaches the fake; the fakes
// accept only GOOD.
constexpr const char* BAD = "bad-key-0123456789abcdefghijk";

// Runs the test_key coroutine to completion on the test thread and returns its result.
TestResult check(std::string slot, std::string key, KeyTestOptions options = {}) {
    return test::run(test_key(std::move(slot), std::move(key), options));
}

// Every networked slot behind its fake, each accepting only GOOD.
class KeyCheckTest : public test::SettingsTest {
protected:
    // Each fake is set to accept only GOOD, and each service's endpoint variable points at its
    // fake, so every check below reaches a fake.
    void SetUp() override {
        test::SettingsTest::SetUp();
        for (auto* fake : std::initializer_list<fakes::VendorFake*>{&anthropic, &openai, &google, &mistral})
            fake->expect_key(GOOD);
        voyage.expect_key(GOOD);
        for (auto* fake : std::initializer_list<fakes::KeyedServiceFake*>{&tavily, &brave, &pushover})
            fake->expect_key(GOOD);
        point(Service::anthropic, anthropic.base_url());
        point(Service::openai, openai.base_url());
        point(Service::google, google.base_url());
        point(Service::mistral, mistral.base_url());
        point(Service::voyage, voyage.base_url());
        point(Service::tavily, tavily.base_url());
        point(Service::brave, brave.base_url());
        point(Service::pushover, pushover.base_url());
    }
    // Drops the environment overrides first, then lets the base fixture tear down.
    void TearDown() override {
        env_.clear();
        test::SettingsTest::TearDown();
    }
    // The variable name comes from service_endpoint(service).env_var. It is copied into a
    // std::string because a string_view need not end in a zero byte, as c_str requires.
    void point(Service service, const std::string& url) {
        env_.push_back(std::make_unique<ScopedEnv>(std::string(service_endpoint(service).env_var).c_str(), url));
    }

    // Requests the slot's fake has received.
    std::size_t requests_of(std::string_view slot) const {
        // Counts only the requests a key check makes: model-list calls for the vendors that have
        // them, and every request for the others. Slots without a fake here, such as
        // pushover_user, count 0.
        if (slot == "anthropic") return anthropic.request_count();
        if (slot == "openai") return openai.models_list_requests().size();
        if (slot == "google") return google.models_list_requests().size();
        if (slot == "mistral") return mistral.models_list_requests().size();
        if (slot == "voyage") return voyage.requests().size();
        if (slot == "tavily") return tavily.request_count();
        if (slot == "brave") return brave.request_count();
        if (slot == "pushover_token") return pushover.request_count();
        return 0;
    }

    fakes::AnthropicFake anthropic;
    fakes::OpenAiFake openai;
    fakes::GoogleFake google;
    fakes::MistralFake mistral;
    fakes::VoyageFake voyage;
    fakes::TavilyFake tavily;
    fakes::BraveFake brave;
    fakes::PushoverFake pushover;
    // Owns the ScopedEnv objects, so the variables stay set until the vector is cleared, in
    // TearDown or when a test re-points them.
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// For every slot, a GOOD key padded with whitespace is trimmed and accepted, and BAD gets that
// vendor's own refusal text. Each check sends exactly one request.
TEST_F(KeyCheckTest, ValidKeyPassesAndRejectedKeyGetsTheVendorsMessageAfterOneRequest) {
    struct Case {
        const char* slot;
        const char* rejected;
    };
    const Case cases[] = {
        {"anthropic", "Key rejected by Anthropic (401/403)"},
        {"openai", "Key rejected by OpenAI (401/403)"},
        {"google", "Key rejected by Google AI Studio"},  // the service answers 400
        {"mistral", "Key rejected by Mistral (401/403)"},
        {"voyage", "Key rejected by Voyage AI (401/403)"},
        {"tavily", "Key rejected by Tavily (401/403)"},
        {"brave", "Key rejected by Brave Search"},  // the service answers 422
        {"pushover_token", "Pushover rejected the token (HTTP 400)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        TestResult good = check(c.slot, std::string("  ") + GOOD + "\n");
        EXPECT_TRUE(good.valid);
        EXPECT_EQ(good.error, std::nullopt);
        EXPECT_EQ(verify_status(good), "valid");
        // Counts add up for each fake: 1 after the good check, 2 after the bad one.
        EXPECT_EQ(requests_of(c.slot), 1u);

        TestResult bad = check(c.slot, BAD);
        EXPECT_FALSE(bad.valid);
        EXPECT_EQ(bad.error, c.rejected);
        EXPECT_EQ(verify_status(bad), "invalid");
        EXPECT_EQ(requests_of(c.slot), 2u);
        // Comparing compact dumps also checks the key order: valid, latency_ms, error.
        EXPECT_EQ(dump_compact(test_result_json(bad)),
                  dump_compact(json{{"valid", false}, {"latency_ms", bad.latency_ms}, {"error", c.rejected}}));
    }
    // The Google key travels in a header, never in the URL.
    for (const auto& request : google.models_list_requests()) {
        // No request carried a query string, and each sent the key in the x-goog-api-key header.
        EXPECT_EQ(request.query, "");
        EXPECT_FALSE(request.headers.get("x-goog-api-key").empty());
    }
}

TEST_F(KeyCheckTest, SpecialCasesOfTheSlots) {
    // A blank key: no request, latency 0.
    TestResult blank = check("openai", " \t ");
    EXPECT_FALSE(blank.valid);
    EXPECT_EQ(blank.error, "Empty key");
    EXPECT_EQ(blank.latency_ms, 0);
    EXPECT_EQ(requests_of("openai"), 0u);

    // Anthropic's 429: the unexpected-status text with the start of the body; quota trouble, not a bad key.
    std::string long_body = R"({"type":"error","error":{"type":"rate_limit_error","message":")" + std::string(300, 'x') + "\"}}";
    // The body is longer than 200 characters, so the error keeps only its first 200, and the 429
    // is classed as quota rather than invalid.
    anthropic.push(fakes::VendorScript::raw(429, long_body));
    TestResult limited = check("anthropic", GOOD);
    EXPECT_FALSE(limited.valid);
    EXPECT_EQ(limited.error, "Unexpected status 429: " + long_body.substr(0, 200));
    EXPECT_EQ(verify_status(limited), "quota");

    // An OpenAI account without credit answers 429 insufficient_quota: quota.
    openai.push_models_list(fakes::VendorScript::no_credit());
    // Classification looks at the response, not only at the status code.
    EXPECT_EQ(verify_status(check("openai", GOOD)), "quota");
    // A server error is neither the key's fault nor a quota problem.
    mistral.push_models_list(fakes::VendorScript::server_error());
    TestResult broken = check("mistral", GOOD);
    // A 503 gives the unexpected-status text and the class "unknown".
    EXPECT_TRUE(broken.error->starts_with("Unexpected status 503: "));
    EXPECT_EQ(verify_status(broken), "unknown");

    // Pushover: user keys are only measured; tokens under 20 characters never leave the machine.
    struct Length {
        const char* slot;
        std::size_t chars;
        bool valid;
        const char* error;
    };
    // Length bounds: a 19-character user key fails and 20 passes, both without any request. A
    // 19-character token is refused before any request is sent.
    const Length lengths[] = {
        {"pushover_user", 19, false, "Pushover user key looks too short (expected ~30 chars)"},
        {"pushover_user", 20, true, nullptr},
        {"pushover_token", 19, false, "Pushover token looks too short (expected ~30 chars)"},
    };
    for (const auto& l : lengths) {
        TestResult r = check(l.slot, std::string(l.chars, 'u'));
        EXPECT_EQ(r.valid, l.valid) << l.slot << " " << l.chars;
        EXPECT_EQ(r.error, l.error ? std::optional<std::string>(l.error) : std::nullopt);
    }
    // None of the length cases reached the Pushover fake.
    EXPECT_EQ(pushover.request_count(), 0u);
    // Pushover refusing a token for being rate-limited says nothing about the token.
    pushover.push(fakes::FakeReply::json(429, R"({"status":0,"errors":["too many requests"]})"));
    // A 429 from Pushover is classed as quota, not as a bad token.
    EXPECT_EQ(verify_status(check("pushover_token", GOOD)), "quota");

    // A slot name outside the known set throws instead of returning a result.
    EXPECT_THROW(check("ncbi", GOOD), KeyTestArgumentError);
}

// With a 300 ms timeout, the message shows the time in seconds with one decimal (0.3s), and the
// measured latency is at least the timeout.
TEST_F(KeyCheckTest, HangGivesTheTimeOutText) {
    tavily.push(fakes::FakeReply::hang());
    TestResult r = check("tavily", GOOD, {.timeout = 300ms});
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.error, "Timed out after 0.3s — check your network");
    EXPECT_GE(r.latency_ms, 300);
    EXPECT_EQ(verify_status(r), "unknown");
}

TEST_F(KeyCheckTest, TheKeyNeverAppearsInAnErrorText) {
    // A vendor echoing the key in an error body.
    openai.push_models_list(fakes::VendorScript::raw(500, std::string(R"({"error":"bad key )") + GOOD + "\"}"));
    TestResult echoed = check("openai", GOOD);
    ASSERT_TRUE(echoed.error);
    EXPECT_TRUE(echoed.error->starts_with("Unexpected status 500: ")) << *echoed.error;
    EXPECT_EQ(echoed.error->find(GOOD), std::string::npos) << *echoed.error;
    EXPECT_NE(echoed.error->find("[redacted]"), std::string::npos);

    // Nothing listens: the connection error names neither the key nor the query that carries it.
    for (const char* slot : {"pushover_token", "openai", "google"}) {
        // Clearing first destroys the old overrides before the three services are pointed at an
        // address the test expects to refuse connections.
        env_.clear();
        point(Service::pushover, "http://127.0.0.1:9");
        point(Service::openai, "http://127.0.0.1:9");
        point(Service::google, "http://127.0.0.1:9");
        TestResult refused = check(slot, GOOD);
        ASSERT_TRUE(refused.error) << slot;
        // The connection failure is reported with its exception type name, and the key never
        // appears in it.
        EXPECT_TRUE(refused.error->starts_with("Unexpected error: HttpConnectError: ")) << *refused.error;
        EXPECT_EQ(refused.error->find(GOOD), std::string::npos) << *refused.error;
        EXPECT_EQ(verify_status(refused), "unknown");
    }
}

// Only slots with a stored key are tested. Every other slot is listed as not set and sends no
// request; the rest split into valid and problems, with each problem's error text.
TEST_F(KeyCheckTest, KeyHealthListsNotSetSlotsApartFromProblems) {
    set_key("openai", GOOD);
    set_key("anthropic", BAD);
    KeyHealth health = test::run(check_key_health());
    EXPECT_EQ(health.valid, std::vector<std::string>{"openai"});
    ASSERT_EQ(health.problems.size(), 1u);
    EXPECT_EQ(health.problems[0], (std::pair<std::string, std::string>{"anthropic", "Key rejected by Anthropic (401/403)"}));
    std::vector<std::string> not_set = health.not_set;
    // Sorted, because the test does not fix the order of not_set.
    std::sort(not_set.begin(), not_set.end());
    EXPECT_EQ(not_set, (std::vector<std::string>{"brave", "google", "mistral", "pushover_token", "pushover_user",
                                                 "tavily", "voyage"}));
    EXPECT_EQ(google.models_list_requests().size(), 0u);  // no key, no request

    KeyHealth shown{.valid = {"openai", "google"},
                    .problems = {{"anthropic", "Key rejected by Anthropic (401/403)"}},
                    .not_set = {"brave", "mistral"}};
    std::string rule;
    // Sixty copies of a multi-byte character: the line is 60 glyphs wide but longer in bytes.
    for (int i = 0; i < 60; ++i) rule += "━";
    // The report is the title between rules, then one line for valid slots, then a problems block
    // with one indented line per slot, then the not-set line, then a closing rule and a blank
    // line. For an empty report the valid line reads "(none)" and the problems and not-set lines
    // are left out.
    EXPECT_EQ(format_key_health(shown), "\n" + rule + "\n  Key health on startup\n" + rule +
                                            "\n  ✓ valid:   openai, google\n  ⚠ problems:\n      anthropic: Key "
                                            "rejected by Anthropic (401/403)\n  — not set: brave, mistral\n" +
                                            rule + "\n\n");
    EXPECT_EQ(format_key_health(KeyHealth{}), "\n" + rule + "\n  Key health on startup\n" + rule +
                                                  "\n  ✓ valid:   (none)\n" + rule + "\n\n");
}

}  // namespace
}  // namespace qv
