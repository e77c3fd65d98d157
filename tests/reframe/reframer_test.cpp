// The reframer: its system prompt per style, the rendering of a stored synthesis (dissent in its
// stored shape included), and the one Anthropic call against the loopback fake.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "backend/privacy/mapping_store.hpp"
#include "backend/privacy/outbound_gate.hpp"
#include "backend/reframe/reframer.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/env.hpp"
#include "tests/fakes/vendor_fakes.hpp"
#include "tests/support/run_awaitable.hpp"

namespace qv {
namespace {

using fakes::VendorScript;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ReframeError& e) {
        return e.what();
    }
    return "(no ReframeError)";
}

TEST(ReframePrompt, EachStyleGetsItsBlockAfterTheInvariant) {
    const std::string de = build_system_prompt("translate", "de", std::nullopt);
    EXPECT_TRUE(de.starts_with("You are a REWRITER, not an author.")) << de;
    EXPECT_NE(de.find("ABSOLUTE rules — violating any of these makes the output worthless:"), std::string::npos);
    EXPECT_NE(de.find("\n\nREWORDING STYLE: translation.\nTranslate the entire text into German."), std::string::npos);
    EXPECT_NE(build_system_prompt("translate", "en", std::nullopt).find("into English."), std::string::npos);
    const std::string custom = build_system_prompt("custom", std::nullopt, "  Why B?  ");
    EXPECT_NE(custom.find("REWORDING STYLE (Q&A variant):"), std::string::npos);
    EXPECT_TRUE(custom.ends_with("\n\nThe reader's question is:\n\nWhy B?")) << custom;
    EXPECT_NE(build_system_prompt("bullets", std::nullopt, std::nullopt).find("Abweichende Meinung:"), std::string::npos);

    const struct {
        const char* style;
        std::optional<std::string> language;
        std::optional<std::string> question;
        const char* error;
    } refusals[] = {
        {"translate", "fr", std::nullopt, "translate style requires target_language in ['de', 'en']; got 'fr'"},
        {"translate", std::nullopt, std::nullopt, "translate style requires target_language in ['de', 'en']; got None"},
        {"custom", std::nullopt, "   ", "custom style requires a non-empty user_question"},
        {"poem", std::nullopt, std::nullopt, "Unknown reframe style: poem"},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(error_of([&] { build_system_prompt(r.style, r.language, r.question); }), r.error) << r.style;
}

TEST(ReframeRendering, TheSynthesisBecomesMarkdown) {
    const struct {
        json result;
        const char* text;
    } cases[] = {
        {json{{"confidence", 0.8}}, "**Confidence:** 0.80"},
        {json{{"evidence_chain", {{{"source", "S"}, {"note", "N"}}, {{"source", "T"}, {"url", "https://t"}}, "loose"}}},
         "## Evidence\n- S — N\n- T (https://t)\n- loose"},
        {json{{"dissent", {{{"topic", "Cost"}, {"positions", {{"Skeptic", "Too dear"}, {"Empiricist", "Fine"}}}}}}},
         "## Preserved dissent\n- Cost\n  - **Skeptic:** Too dear\n  - **Empiricist:** Fine"},
        {json{{"dissent", {{{"model_name", "Skeptic"}, {"position", "No"}}, {{"text", "Maybe"}}, "plain", json::object()}}},
         "## Preserved dissent\n- **Skeptic:** No\n- Maybe\n- plain"},
        {json{{"recommendation", "  Build B.  "}, {"open_questions", {"When?"}}},
         "# Recommendation\n\nBuild B.\n\n## Open questions\n- When?"},
        {json{{"recommendation", " "}, {"dissent", json::array()}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(render_result_text(c.result), c.text) << c.result.dump();
}

constexpr const char* SID = "01JREFRAME0000000000000000";

class ReframeCall : public ::testing::Test {
protected:
    void SetUp() override {
        qv::set_env("QUORVANE_ANTHROPIC_BASE_URL", anthropic.base_url());
        set_key("anthropic", "sk-ant-test-key-0000000000");
        store.create_session(json{{"id", SID}});
    }
    void TearDown() override {
        delete_key("anthropic");
        store.delete_session(SID);
    }

    ReframeRequest request(std::string style, std::optional<std::string> language = std::nullopt,
                           std::optional<std::string> question = std::nullopt) {
        ModeratorConfig moderator;
        moderator.model = "claude-sonnet-4-6";
        return ReframeRequest{.result = json{{"recommendation", "Build bridge B."}, {"confidence", 0.7}},
                              .style = std::move(style),
                              .target_language = std::move(language),
                              .user_question = std::move(question),
                              .moderator = moderator,
                              .store = store,
                              .session_id = SID};
    }

    Persistence store{env_or("QUORVANE_DATA_DIR", "")};
    fakes::AnthropicFake anthropic;
};

TEST_F(ReframeCall, OneCallOnTheModeratorsModelWithTextBlocksJoinedByLineBreaks) {
    anthropic.push(VendorScript::raw(200, json{{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                                               {"model", "claude-sonnet-4-6"},
                                               {"content", {{{"type", "text"}, {"text", "Baut Brücke B."}},
                                                            {{"type", "text"}, {"text", "Sicher zu 70 %. "}}}},
                                               {"stop_reason", "end_turn"},
                                               {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}
                                              .dump()));
    const ReframeCallResult out = test::run(reframe_result(request("translate", "de")));
    EXPECT_EQ(out.text, "Baut Brücke B.\nSicher zu 70 %.");
    EXPECT_EQ(out.style, ReframeStyle::translate);
    EXPECT_EQ(out.target_language, "de");
    EXPECT_EQ(out.model_name, "claude-sonnet-4-6");
    const auto sent = anthropic.last_request();
    EXPECT_EQ(sent.body["max_tokens"], 20000);
    EXPECT_EQ(sent.body["temperature"], 0.1);
    EXPECT_NE(sent.system.find("into German"), std::string::npos);
    EXPECT_NE(sent.user.find("-----BEGIN TEXT-----\n# Recommendation\n\nBuild bridge B.\n\n**Confidence:** 0.70\n-----END TEXT-----"),
              std::string::npos)
        << sent.user;
    EXPECT_EQ(sent.system.find("MANDATSMODUS PROTOCOL"), std::string::npos);
}

TEST_F(ReframeCall, RefusalsAndFailures) {
    anthropic.push(VendorScript::truncated("Half a text"));
    EXPECT_EQ(error_of([&] { test::run(reframe_result(request("simple"))); }),
              "Reframe truncated at max_tokens=20000 on claude-sonnet-4-6. The source text is too large for this "
              "rewording style — try the bulleted style or shorten the source.");
    anthropic.push(VendorScript::answer("   "));
    EXPECT_EQ(error_of([&] { test::run(reframe_result(request("simple"))); }),
              "Model claude-sonnet-4-6 returned empty content");
    anthropic.push(VendorScript::server_error());
    EXPECT_TRUE(error_of([&] { test::run(reframe_result(request("bullets"))); })
                    .starts_with("Anthropic reframe call failed (claude-sonnet-4-6): "));
    EXPECT_EQ(anthropic.request_count(), 3u);

    // Refused before any call.
    EXPECT_EQ(error_of([&] { test::run(reframe_result(request("translate", "fr"))); }),
              "translate style requires target_language in ['de', 'en']; got 'fr'");
    EXPECT_EQ(error_of([&] { test::run(reframe_result(request("custom", std::nullopt, "  "))); }),
              "custom style requires a non-empty user_question");
    ReframeRequest empty = request("simple");
    empty.result = json{{"open_questions", json::array()}};
    EXPECT_EQ(error_of([&] { test::run(reframe_result(empty)); }), "result is empty — nothing to reframe");
    delete_key("anthropic");
    EXPECT_EQ(error_of([&] { test::run(reframe_result(request("simple"))); }),
              "No Anthropic API key available — configure in Settings first");
    EXPECT_EQ(anthropic.request_count(), 3u);
}

TEST_F(ReframeCall, InPrivacyModeTheClauseIsAddedAndAnOriginalIsStoppedByTheGate) {
    store.update_session(SID, json{{"mandatsmodus", true}});
    privacy::PrivacyMapping mapping = privacy::PrivacyMapping::empty();
    mapping.register_placeholder("Jördis Müller", "PERSON_01");
    privacy::save_stored_mapping(store, SID, mapping);

    anthropic.push(VendorScript::answer("Baut Brücke B."));
    test::run(reframe_result(request("simple")));
    EXPECT_NE(anthropic.last_request().system.find("MANDATSMODUS PROTOCOL"), std::string::npos);

    ReframeRequest leaking = request("simple");
    leaking.result["recommendation"] = "Ask Jördis Müller first.";
    try {
        test::run(reframe_result(leaking));
        ADD_FAILURE() << "the gate let an original through";
    } catch (const privacy::MandatsmodusLeakError& e) {
        EXPECT_EQ(std::string(e.what()).find("Jördis"), std::string::npos) << e.what();
    }
    EXPECT_EQ(anthropic.request_count(), 1u);
}

}  // namespace
}  // namespace qv
