// Panel steps before a run: model overrides against a catalogue, expansion into varied copies, and
// the rough cost preview.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "backend/engine/panel_steps.hpp"

namespace qv {
namespace {

PanelMemberConfig seat(std::string name, Provider provider, std::string model, std::string role,
                       std::optional<std::string> preset = std::nullopt, double temperature = 0.5) {
    PanelMemberConfig s;
    s.name = std::move(name);
    s.provider = provider;
    s.model = std::move(model);
    s.role = std::move(role);
    s.temperature = temperature;
    s.role_preset_id = std::move(preset);
    if (s.role_preset_id) s.role_display_name = "Label " + *s.role_preset_id;
    return s;
}

PanelSeats three_seats() {
    return {seat("Analyst", Provider::anthropic, "claude-opus-4-6", "Role A", "a"),
            seat("Strategist", Provider::anthropic, "claude-opus-4-7", "Role B", "b"),
            seat("Critic", Provider::google, "gemini-2.5-pro", "Role C", "c")};
}

const ModelCatalogueView CATALOGUE{
    .models_for_provider =
        [](std::string_view provider) {
            static const std::map<std::string_view, std::vector<std::string>> models{
                {"anthropic", {"claude-opus-4-7", "claude-opus-4-6"}}, {"openai", {"gpt-5", "gpt-5-mini"}}};
            const auto it = models.find(provider);
            return it == models.end() ? std::vector<std::string>{} : it->second;
        },
    .model_exists =
        [](std::string_view provider, std::string_view model) {
            return (provider == "openai" && (model == "gpt-5" || model == "gpt-5-mini")) ||
                   (provider == "anthropic" && model.starts_with("claude-opus")) ||
                   (provider == "google" && model == "gemini-2.5-pro");
        },
};

std::string override_error(const json& custom_models) {
    try {
        apply_custom_model_overrides(three_seats(), custom_models, CATALOGUE);
    } catch (const InvalidPanelOverrideError& e) {
        return e.what();
    }
    return "";
}

TEST(ModelOverrides, ProviderSwitchTakesTheCataloguesFirstModel) {
    const PanelSeats base = three_seats();
    const PanelSeats out =
        apply_custom_model_overrides(base, json::array({json::object(), {{"provider", " openai "}}}), CATALOGUE);
    EXPECT_EQ(out[1].provider, Provider::openai);
    EXPECT_EQ(out[1].model, "gpt-5");
    EXPECT_EQ(out[0].model, base[0].model);  // an empty override keeps the seat
    EXPECT_EQ(out[2].model, base[2].model);  // beyond the list: unchanged
    EXPECT_EQ(base[1].provider, Provider::anthropic);

    const PanelSeats same = apply_custom_model_overrides(
        base, json::array({{{"provider", "anthropic"}}, {{"model", "claude-opus-4-6"}}, {{"model", ""}}, {{"x", 1}}}),
        CATALOGUE);
    EXPECT_EQ(same[0].model, "claude-opus-4-6");  // the seat's own provider keeps its model
    EXPECT_EQ(same[1].model, "claude-opus-4-6");
    EXPECT_EQ(apply_custom_model_overrides(base, nullptr, CATALOGUE)[0].model, base[0].model);
}

TEST(ModelOverrides, PairsOutsideTheCatalogueAreRefused) {
    EXPECT_EQ(override_error(json::array({json::object(), {{"provider", "openai"}, {"model", "gpt-9"}}})),
              "Panel slot 'Strategist' would run 'gpt-9' on 'openai', which is not a valid (provider, model) pair. "
              "Pick a model listed under this provider in the catalog.");
    EXPECT_EQ(override_error(json::array({{{"provider", "mistral"}}})),
              "Panel slot 'Analyst' was overridden to provider 'mistral' but no models are registered for that "
              "provider in the catalog.");
    EXPECT_EQ(override_error(json::array({{{"provider", "voyager"}, {"model", "x"}}})),
              "Panel slot 'Analyst' would run 'x' on 'voyager', which is not a valid (provider, model) pair. Pick a "
              "model listed under this provider in the catalog.");
}

TEST(Expansion, CopiesRotateRolesAndCarrySuffixesNamesAndLabels) {
    const PanelSeats out = expand_panel(three_seats(), 3);
    ASSERT_EQ(out.size(), 9u);
    const char* names[] = {"Analyst-A", "Analyst-B", "Analyst-C", "Strategist-A", "Strategist-B",
                           "Strategist-C", "Critic-A", "Critic-B", "Critic-C"};
    const char* roles[] = {"Role A", "Role B", "Role C", "Role B", "Role C", "Role A", "Role C", "Role A", "Role B"};
    const char* suffixes[] = {"VARIATION: You are the most cautious", "VARIATION: You are the balanced middle",
                              "VARIATION: You are the boldest"};
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(out[i].name, names[i]);
        EXPECT_TRUE(out[i].role.starts_with(std::string(roles[i]) + "\n\n" + suffixes[i % 3])) << out[i].role;
    }
    EXPECT_TRUE(out[2].role.ends_with("while still citing evidence where possible."));
    EXPECT_EQ(out[1].role_preset_id, "b");
    EXPECT_EQ(out[1].role_display_name, "Label b · Opus 4.7");
    EXPECT_EQ(out[7].role_display_name, "Label a · Gemini 2.5 Flash");
    EXPECT_EQ(out[7].provider, Provider::google);
}

TEST(Expansion, SameRolesStayOnTheirSeat) {
    PanelSeats base = three_seats();
    for (auto& s : base) s.role_preset_id = "same";
    for (const PanelMemberConfig& s : expand_panel(base, 2)) {
        const char own = s.name[0] == 'A' ? 'A' : (s.name[0] == 'S' ? 'B' : 'C');
        EXPECT_TRUE(s.role.starts_with(std::string("Role ") + own)) << s.name;
    }
}

TEST(Expansion, ModelLadders) {
    const auto models = [](PanelMemberConfig base, std::int64_t copies, bool deep) {
        std::vector<std::string> out;
        for (const auto& s : expand_panel({base}, copies, deep)) out.push_back(s.model);
        return out;
    };
    const auto opus = seat("S", Provider::anthropic, "claude-opus-4-6", "r");
    EXPECT_EQ(models(opus, 3, false), (std::vector<std::string>{"claude-opus-4-6", "claude-opus-4-7", "claude-sonnet-4-6"}));
    EXPECT_EQ(models(opus, 3, true), (std::vector<std::string>{"claude-opus-4-6", "claude-opus-4-7", "claude-opus-4-7"}));
    EXPECT_EQ(models(seat("S", Provider::openai, "gpt-5", "r"), 3, true),
              (std::vector<std::string>{"gpt-5", "gpt-5", "gpt-5"}));
    EXPECT_EQ(models(seat("S", Provider::mistral, "custom", "r"), 2, false),
              (std::vector<std::string>{"custom", "mistral-large-latest"}));
}

TEST(Expansion, TemperaturesSpreadAndClamp) {
    const auto temperatures = [](double base) {
        std::vector<double> out;
        for (const auto& s : expand_panel({seat("S", Provider::openai, "gpt-5", "r", std::nullopt, base)}, 5))
            out.push_back(s.temperature);
        return out;
    };
    const std::vector<double> high = temperatures(1.4), low = temperatures(0.1);
    const double want_high[] = {1.0, 1.2, 1.4, 1.5, 1.5}, want_low[] = {0.0, 0.0, 0.1, 0.3, 0.5};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(high[i], want_high[i], 1e-9) << i;
        EXPECT_NEAR(low[i], want_low[i], 1e-9) << i;
    }
}

TEST(Expansion, CopyCountIsClamped) {
    EXPECT_EQ(expand_panel(three_seats(), 6).size(), 15u);
    const PanelSeats unchanged = expand_panel(three_seats(), 0);
    ASSERT_EQ(unchanged.size(), 3u);
    EXPECT_EQ(unchanged[0].name, "Analyst");
    EXPECT_EQ(unchanged[0].role, "Role A");
}

TEST(Expansion, DisplayNameGetsTheShortModelLabel) {
    PanelMemberConfig s = seat("S", Provider::google, "gemini-2.5-flash", "r");
    s.role_display_name = "Strategic reasoner";
    const auto out = expand_panel({s}, 2);
    EXPECT_EQ(out[0].role_display_name, "Strategic reasoner · Gemini 2.5 Flash");
    EXPECT_EQ(out[1].role_display_name, "Strategic reasoner · Gemini 2.5 Pro");
    EXPECT_EQ(expand_panel({seat("S", Provider::openai, "o9", "r")}, 2)[0].role_display_name, "o9");
}

TEST(Expansion, DiversifiedCopiesTakeOtherPresetsOfTheCategory) {
    // Built-ins only: the user file's folder does not exist.
    const RolePresetCatalogue presets(std::filesystem::temp_directory_path() / "qv-no-such-config-folder");
    PanelMemberConfig cardio = seat("S", Provider::openai, "gpt-5", "Cardio role", "cardiologist");
    PanelMemberConfig custom = seat("T", Provider::openai, "gpt-5", "Own role");
    const PanelSeats out = expand_panel({cardio, custom}, 3, false, true, &presets);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].role_preset_id, "cardiologist");
    EXPECT_TRUE(out[0].role.starts_with("Cardio role\n\nVARIATION"));
    // The other medical presets sorted by id: alternative_medicine, angiologist, ...
    EXPECT_EQ(out[1].role_preset_id, "alternative_medicine");
    EXPECT_EQ(out[1].role_display_name, "Alternativmediziner (integrative Medizin) · GPT-5 mini");
    EXPECT_TRUE(out[1].role.starts_with("Du bist ein Alternativmediziner"));
    EXPECT_EQ(out[2].role_preset_id, "angiologist");
    // Without a preset the copies keep their own role; roles are not rotated when diversifying.
    EXPECT_TRUE(out[4].role.starts_with("Own role\n\nVARIATION"));
    EXPECT_FALSE(out[4].role_preset_id);
}

TEST(CostPreview, RoughEstimate) {
    const json three = estimate_session_cost(3, 6);
    EXPECT_EQ(three.dump(), R"({"panel_calls":1.672,"nli_calls":0.378,"embeddings":0.002,"total_usd":2.05,)"
                            R"("nli_call_count":189,"panel_call_count":22})");
    const json nine = estimate_session_cost(9);
    EXPECT_DOUBLE_EQ(nine["panel_calls"].get<double>(), 4.864);
    EXPECT_DOUBLE_EQ(nine["nli_calls"].get<double>(), 0.504);
    EXPECT_DOUBLE_EQ(nine["embeddings"].get<double>(), 0.006);
    EXPECT_DOUBLE_EQ(nine["total_usd"].get<double>(), 5.37);
    EXPECT_EQ(nine["nli_call_count"], 252);
    EXPECT_EQ(nine["panel_call_count"], 64);
}

}  // namespace
}  // namespace qv
