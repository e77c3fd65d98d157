// Personality profiles: the computed traits, summary and hint as tables, and whole analyses over a
// stored stream with the Anthropic fake as the judge and a stand-in embedder, privacy mode included.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "backend/identity/message.hpp"
#include "backend/insights/personality.hpp"
#include "backend/privacy/mapping_store.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/env.hpp"
#include "tests/fakes/vendor_fakes.hpp"
#include "tests/fakes/voyage_fake.hpp"
#include "tests/support/run_awaitable.hpp"

namespace qv {
namespace {

using fakes::VendorScript;

TEST(PersonalityTraits, ClarityIsRelativeToTheWordiestMember) {
    const struct {
        std::size_t median;
        double score;
        const char* label;
    } cases[] = {{100, 40.0, "verbose"}, {50, 70.0, "concise"}, {0, 50.0, "verbose"}, {10, 94.0, "concise"}};
    for (const auto& c : cases) {
        const PersonalityTrait t = clarity_trait(c.median, 100);
        EXPECT_DOUBLE_EQ(t.score, c.score) << c.median;
        EXPECT_EQ(t.label, c.label) << c.median;
        EXPECT_EQ(t.evidence, "median " + std::to_string(c.median) + " words / message");
    }
    EXPECT_DOUBLE_EQ(clarity_trait(5, 0).score, 20.0);  // no median above 0 elsewhere: M counts as 1
}

TEST(PersonalityTraits, ConcreteSourcesAndTheSourcingShare) {
    const struct {
        const char* evidence;
        bool concrete;
    } cases[] = {{"[unverified] no source", false}, {"Annual report: p. 4", true}, {"pubmed", true},
                 {"ab:c", false}, {"  HTTPS://example.org/x ", true}, {"[unverified] doi.org/10.1/x", false},
                 {"arXiv:2401.00001", true}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(has_concrete_source({c.evidence}), c.concrete) << c.evidence;
    EXPECT_TRUE(has_concrete_source({"", "  ", "see https://a.b"}));

    const PersonalityTrait none = sourcing_trait(0, 0);
    EXPECT_DOUBLE_EQ(none.score, 50.0);
    EXPECT_EQ(none.evidence, "no confirmed claims to score");
    const PersonalityTrait some = sourcing_trait(2, 3);
    EXPECT_DOUBLE_EQ(some.score, 66.7);
    EXPECT_EQ(some.label, "well-sourced");
    EXPECT_EQ(some.evidence, "2/3 confirmed claims carry a concrete source");
    EXPECT_EQ(sourcing_trait(1, 2).label, "thin-sourced");
}

TEST(PersonalityTraits, WordsAreUnicodeRunsOfLettersDigitsAndUnderscores) {
    EXPECT_EQ(count_word_runs("Grüße, Jördis_2 — ça-va? 東京 42"), 6u);
    EXPECT_EQ(count_word_runs("  "), 0u);
}

PersonalityTraits traits(double s, double c, double cl, double so, double o) {
    return {{s, "", {}}, {c, "", {}}, {cl, "", {}}, {so, "", {}}, {o, "", {}}};
}

TEST(PersonalityTraits, SummaryAndHintFollowTheTraitOrder) {
    const struct {
        PersonalityTraits t;
        const char* summary;
        std::optional<std::string> hint;
    } cases[] = {
        {traits(50, 50, 50, 50, 50), "balanced", std::nullopt},
        {traits(74, 26, 70, 30, 60), "strict, rigid, concise", std::nullopt},
        {traits(90, 50, 50, 50, 10), "strict, anchored",
         "Ana was very strict — useful as a rigour anchor; consider keeping this role."},
        {traits(50, 50, 50, 50, 0), "anchored", "Ana anchored hard — next time pair them with a Devil's Advocate role."},
        {traits(50, 50, 50, 20, 90), "open-minded",
         "Ana drifted a lot — next time give them a stricter role to anchor the debate."},
        {traits(50, 20, 50, 50, 50), "rigid",
         "Ana held the line — pair them with another conciliatory voice or rephrase the role prompt to encourage "
         "updates."},
        {traits(50, 50, 20, 50, 50), "balanced",
         "Ana was verbose — consider a concision-leaning role prompt or fast mode for this slot."},
        {traits(50, 50, 50, 10, 50), "balanced",
         "Ana cited little — next time enable Autonomous research (Tavily) for this slot."},
        {traits(10, 50, 50, 50, 50), "lax", std::nullopt},  // a lax member gets no hint
    };
    for (const auto& c : cases) {
        EXPECT_EQ(personality_summary(c.t), c.summary);
        EXPECT_EQ(next_session_hint("Ana", c.t), c.hint) << c.summary;
    }
}

TEST(PersonalityTraits, IdenticalTextsHaveNoDrift) {
    const PersonalityTrait same = open_mindedness_trait({0.6, 0.8}, {0.6, 0.8});
    EXPECT_DOUBLE_EQ(same.score, 0.0);
    EXPECT_EQ(same.label, "anchored");
    EXPECT_EQ(same.evidence, "cosine drift Phase1 → Phase5 = 0.00");
    const PersonalityTrait turned = open_mindedness_trait({1, 0}, {0, 1});
    EXPECT_DOUBLE_EQ(turned.score, 100.0);
    EXPECT_EQ(turned.label, "open-minded");
    EXPECT_DOUBLE_EQ(open_mindedness_trait({0, 0}, {1, 0}).score, 100.0);  // a zero norm counts as 1
}

// ---- Whole analyses

constexpr const char* SID = "01JPERSONALITY000000000000";

class PersonalityAnalysis : public ::testing::Test {
protected:
    void SetUp() override {
        qv::set_env("QUORVANE_ANTHROPIC_BASE_URL", judge.base_url());
        set_key("anthropic", "sk-ant-test-key-0000000000");
        judge.expect_key("sk-ant-test-key-0000000000");
        store.create_session(json{{"id", SID},
                                  {"status", "concluded"},
                                  {"panel_snapshot",
                                   json::array({seat("Ana", "Strategist"), seat("Bo", ""), seat("Cy", "Skeptic"),
                                                seat("Silent", "Observer")})}});
        store.create_stream(SID, json{{"id", "main"}});
        seal("Ana", "Ana holds that the bridge pays off.", {{{"text", "Traffic grows"}, {"evidence", {"DOT report: 2024"}}}});
        seal("Bo", "Bo doubts the forecast.", {});
        say(1, "Ana", words(100));
        say(1, "Bo", words(50));
        say(1, "Cy", "");
        say(2, "Ana", "Ana concedes the cost point.");
        store.write_result(SID, "main", json{{"output", {{"recommendation", "Build it."}}},
                                             {"per_member", {{"Bo", {{"text", "Bo doubts the forecast."}}}}}});
    }
    void TearDown() override {
        delete_key("anthropic");
        for (const char* id : {SID, "01JNOPANEL0000000000000000", "01JNODATA00000000000000000"}) store.delete_session(id);
    }

    static json seat(const std::string& name, const std::string& role) {
        return json{{"name", name}, {"provider", "anthropic"}, {"model", "claude-sonnet-4-6"}, {"role_display_name", role}};
    }
    static std::string words(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "word ";
        return out;
    }
    void seal(const std::string& name, const std::string& text, std::vector<json> claims) {
        store.seal_phase1_position(SID, name,
                                   build_message({.phase = 1, .model_name = name, .role = "phase1_position", .stream_id = "main",
                                                  .session_id = SID, .content_full = text, .claims = std::move(claims)}));
    }
    void say(int round, const std::string& name, const std::string& text) {
        store.append_message(SID, "main", round,
                             build_message({.phase = 3, .round = round, .model_name = name, .role = "critique",
                                            .stream_id = "main", .session_id = SID, .content_full = text}));
    }
    json analyse(EmbedTexts embed = {}) {
        if (!embed) embed = same_vectors();
        PersonalityOptions options{.judge_model = "claude-opus-4-6", .embeddings = {}, .embed = std::move(embed)};
        return test::run(analyse_personalities(store, SID, "main", options));
    }
    // Every text embeds to the same vector: no drift.
    static EmbedTexts same_vectors() {
        return [](std::vector<std::string> texts) -> awaitable<std::vector<Embedding>> {
            co_return std::vector<Embedding>(texts.size(), Embedding{0.6, 0.8});
        };
    }
    static json member(const json& profile, const std::string& name) {
        for (const json& m : profile["members"])
            if (m["name"] == name) return m;
        return json();
    }

    Persistence store{env_or("QUORVANE_DATA_DIR", "")};
    fakes::AnthropicFake judge;
};

TEST_F(PersonalityAnalysis, AFencedJudgementIsReadAndClampedAndTheRequestIsTheModerators) {
    judge.push(VendorScript::answer("```json\n" + json{{"Ana", {{"strictness", {{"score", 140}, {"evidence", "  Show me the data.  "}}},
                                                                 {"conciliatoriness", {{"score", "high"}}}}},
                                                        {"Cy", "nonsense"}}
                                                       .dump() +
                                    "\n```"));
    const json profile = analyse();
    EXPECT_EQ(profile["model_used"], "claude-opus-4-6");
    ASSERT_EQ(profile["members"].size(), 3u);  // the silent seat has no data
    EXPECT_EQ(profile["members"][0]["name"], "Ana");
    EXPECT_EQ(profile["members"][0]["role"], "Strategist");

    const json ana = member(profile, "Ana");
    EXPECT_EQ(ana["strictness"], (json{{"score", 100.0}, {"label", "strict"}, {"evidence", "Show me the data."}}));
    EXPECT_EQ(ana["conciliatoriness"], (json{{"score", 50.0}, {"label", "rigid"}, {"evidence", "no quote"}}));
    EXPECT_EQ(ana["clarity"]["score"], 40.0);  // the wordiest
    EXPECT_EQ(ana["sourcing"]["evidence"], "1/1 confirmed claims carry a concrete source");
    EXPECT_EQ(ana["open_mindedness"]["label"], "anchored");
    EXPECT_EQ(ana["next_session_hint"], "Ana was very strict — useful as a rigour anchor; consider keeping this role.");
    for (const char* name : {"Bo", "Cy"}) {
        const json m = member(profile, name);
        EXPECT_EQ(m["strictness"], (json{{"score", 50.0}, {"label", "lax"}, {"evidence", "no judgement returned"}}));
        EXPECT_EQ(m["conciliatoriness"]["label"], "rigid");
    }
    EXPECT_EQ(member(profile, "Bo")["clarity"]["score"], 70.0);
    EXPECT_EQ(member(profile, "Cy")["clarity"]["score"], 50.0);  // no non-empty messages
    EXPECT_EQ(member(profile, "Cy")["open_mindedness"]["evidence"], "missing Phase 1 or Phase 5 text");

    ASSERT_EQ(judge.request_count(), 1u);
    const auto request = judge.last_request();
    EXPECT_EQ(request.body["model"], "claude-opus-4-6");
    EXPECT_EQ(request.body["max_tokens"], 500);
    EXPECT_EQ(request.body["temperature"], 0.2);
    EXPECT_NE(request.user.find("=== Bo (role unknown) ==="), std::string::npos) << request.user;
    EXPECT_NE(request.user.find("Phase 3 turn (round 2, excerpt):\nAna concedes the cost point."), std::string::npos);
    EXPECT_TRUE(request.user.ends_with("\n\n\nProduce the JSON object now. Member names must match exactly."));
    EXPECT_EQ(request.system.find("MANDATSMODUS PROTOCOL"), std::string::npos);
}

TEST_F(PersonalityAnalysis, FailuresDegradeToNeutralScores) {
    const struct {
        const char* name;
        std::optional<VendorScript> reply;  // nothing: no Anthropic key
    } cases[] = {{"non-JSON reply", VendorScript::answer("I think Ana was strict.")},
                 {"JSON that is no object", VendorScript::answer("[1, 2]")},
                 {"vendor error", VendorScript::server_error()},
                 {"no key", std::nullopt}};
    for (const auto& c : cases) {
        const std::size_t before = judge.request_count();
        if (c.reply) judge.push(*c.reply);
        else delete_key("anthropic");
        const json ana = member(analyse(), "Ana");
        EXPECT_EQ(ana["strictness"], (json{{"score", 50.0}, {"label", "unscored"},
                                           {"evidence", "LLM judge unavailable; using neutral score"}}))
            << c.name;
        EXPECT_EQ(ana["conciliatoriness"]["label"], "unscored") << c.name;
        EXPECT_EQ(judge.request_count(), before + (c.reply ? 1 : 0)) << c.name;
    }
}

TEST_F(PersonalityAnalysis, OpenMindednessTakesOneVoyageRequestAndSurvivesItsFailure) {
    fakes::VoyageFake voyage;
    qv::set_env("QUORVANE_VOYAGE_BASE_URL", voyage.base_url());
    set_key("voyage", "pa-voyage-test-key-000000");
    judge.set_default(VendorScript::answer("{}"));
    PersonalityOptions options{.judge_model = "claude-sonnet-4-6",
                               .embeddings = {.provider = EmbeddingsProvider::voyage, .model = "voyage-3"},
                               .embed = {}};

    const json profile = test::run(analyse_personalities(store, SID, "main", options));
    ASSERT_EQ(voyage.requests().size(), 1u);
    // Phase 1 then Phase 5 text per member that has both: Ana's last turn, Bo's per-member entry.
    EXPECT_EQ(voyage.requests()[0].input,
              (std::vector<std::string>{"Ana holds that the bridge pays off.", "Ana concedes the cost point.",
                                        "Bo doubts the forecast.", "Bo doubts the forecast."}));
    EXPECT_EQ(member(profile, "Bo")["open_mindedness"],
              (json{{"score", 0.0}, {"label", "anchored"}, {"evidence", "cosine drift Phase1 → Phase5 = 0.00"}}));
    EXPECT_EQ(member(profile, "Bo")["next_session_hint"],
              "Bo anchored hard — next time pair them with a Devil's Advocate role.");

    voyage.reject_key_next();
    const json degraded = test::run(analyse_personalities(store, SID, "main", options));
    for (const char* name : {"Ana", "Bo"})
        EXPECT_EQ(member(degraded, name)["open_mindedness"],
                  (json{{"score", 50.0}, {"label", "unscored"}, {"evidence", "embedder unavailable"}}));
    EXPECT_EQ(member(degraded, "Cy")["open_mindedness"]["evidence"], "missing Phase 1 or Phase 5 text");
    delete_key("voyage");
}

TEST_F(PersonalityAnalysis, ProfilesNeedAPanelAndMembersWithData) {
    store.create_session(json{{"id", "01JNOPANEL0000000000000000"}});
    store.create_session(json{{"id", "01JNODATA00000000000000000"}, {"panel_snapshot", json::array({seat("X", "")})}});
    const struct {
        const char* id;
        std::string_view message;
    } cases[] = {{"01JNOPANEL0000000000000000", NO_PANEL_SNAPSHOT}, {"01JNODATA00000000000000000", NO_MEMBER_DATA}};
    for (const auto& c : cases) {
        try {
            test::run(analyse_personalities(store, c.id, "main", {}));
            ADD_FAILURE() << c.id;
        } catch (const PersonalityAnalysisError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST_F(PersonalityAnalysis, InPrivacyModeTheClauseIsAddedAndTheGateStopsAnOriginal) {
    store.update_session(SID, json{{"mandatsmodus", true}});
    privacy::PrivacyMapping mapping = privacy::PrivacyMapping::empty();
    mapping.register_placeholder("Jördis Müller", "PERSON_01");
    privacy::save_stored_mapping(store, SID, mapping);

    judge.push(VendorScript::answer("{}"));
    analyse();
    ASSERT_EQ(judge.request_count(), 1u);
    EXPECT_NE(judge.last_request().system.find("MANDATSMODUS PROTOCOL"), std::string::npos);

    say(3, "Ana", "As Jördis Müller told us, the bridge pays off.");
    const json ana = member(analyse(), "Ana");
    EXPECT_EQ(judge.request_count(), 1u);  // nothing sent
    EXPECT_EQ(ana["strictness"]["label"], "unscored");
    EXPECT_EQ(ana["sourcing"]["evidence"], "1/1 confirmed claims carry a concrete source");  // computed traits stand
}

}  // namespace
}  // namespace qv
