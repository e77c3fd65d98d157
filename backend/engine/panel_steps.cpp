// Model overrides, panel expansion and the rough cost preview.
#include "backend/engine/panel_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "backend/util/text.hpp"

namespace qv {

namespace {

constexpr std::int64_t MAX_COPIES = 5;
constexpr double MAX_EXPANDED_TEMPERATURE = 1.5;

struct Ladder {
    Provider provider;
    std::span<const std::string_view> normal;
    std::span<const std::string_view> deep;
};

constexpr std::string_view ANTHROPIC_NORMAL[] = {"claude-opus-4-7", "claude-opus-4-6", "claude-sonnet-4-6"};
constexpr std::string_view ANTHROPIC_DEEP[] = {"claude-opus-4-7", "claude-opus-4-6"};
constexpr std::string_view OPENAI_NORMAL[] = {"gpt-5", "gpt-5-mini"};
constexpr std::string_view OPENAI_DEEP[] = {"gpt-5"};
constexpr std::string_view GOOGLE_NORMAL[] = {"gemini-2.5-pro", "gemini-2.5-flash"};
constexpr std::string_view GOOGLE_DEEP[] = {"gemini-2.5-pro"};
constexpr std::string_view MISTRAL_NORMAL[] = {"mistral-large-latest", "mistral-medium-latest", "mistral-small-latest"};
constexpr std::string_view MISTRAL_DEEP[] = {"mistral-large-latest", "mistral-medium-latest"};

// The models later copies of a seat move to, strongest first.
constexpr Ladder LADDERS[] = {
    {Provider::anthropic, ANTHROPIC_NORMAL, ANTHROPIC_DEEP},
    {Provider::openai, OPENAI_NORMAL, OPENAI_DEEP},
    {Provider::google, GOOGLE_NORMAL, GOOGLE_DEEP},
    {Provider::mistral, MISTRAL_NORMAL, MISTRAL_DEEP},
};

constexpr std::pair<std::string_view, std::string_view> MODEL_LABELS[] = {
    {"claude-opus-4-7", "Opus 4.7"},          {"claude-opus-4-6", "Opus 4.6"},
    {"claude-sonnet-4-6", "Sonnet 4.6"},      {"gpt-5", "GPT-5"},
    {"gpt-5-mini", "GPT-5 mini"},             {"gemini-2.5-pro", "Gemini 2.5 Pro"},
    {"gemini-2.5-flash", "Gemini 2.5 Flash"}, {"mistral-large-latest", "Mistral Large"},
    {"mistral-medium-latest", "Mistral Medium"}, {"mistral-small-latest", "Mistral Small"},
};

// Temperature offsets per copy, by number of copies (index 0 unused).
constexpr std::array<std::array<double, 5>, 6> TEMPERATURE_OFFSETS{{
    {},
    {0.0},
    {-0.2, 0.2},
    {-0.2, 0.0, 0.2},
    {-0.3, -0.1, 0.1, 0.3},
    {-0.4, -0.2, 0.0, 0.2, 0.4},
}};

// The variation each copy is told to play, by number of copies (index 0 and 1 unused), so that the
// copies of one seat do not answer alike.
const std::array<std::array<std::string_view, 5>, 6> ROLE_SUFFIXES{{
    {},
    {},
    {"VARIATION: You are the more cautious, evidence-first instance of this role. Favor conservative "
     "interpretations, emphasize uncertainty, and demand strong citations.",
     "VARIATION: You are the more exploratory, bold instance of this role. Favor novel interpretations, surface "
     "non-obvious angles, and push beyond the obvious answer."},
    {"VARIATION: You are the most cautious, evidence-first instance of this role. Favor conservative "
     "interpretations, emphasize uncertainty, and demand strong citations before making a claim.",
     "VARIATION: You are the balanced middle instance of this role. Weigh evidence and novelty evenly, neither "
     "defaulting to caution nor to speculation.",
     "VARIATION: You are the boldest, most exploratory instance of this role. Favor novel interpretations, surface "
     "non-obvious angles, and push beyond the obvious answer — while still citing evidence where possible."},
    {"VARIATION: Most cautious instance. Conservative, evidence-first, high-bar citations.",
     "VARIATION: Mostly cautious but willing to surface one or two non-obvious angles.",
     "VARIATION: Mostly exploratory but still grounded in evidence for key claims.",
     "VARIATION: Most exploratory instance. Push beyond the obvious, surface novel angles."},
    {"VARIATION: Most cautious instance. Most conservative.", "VARIATION: Cautious with occasional boldness.",
     "VARIATION: Balanced instance.", "VARIATION: Exploratory with evidence anchoring.",
     "VARIATION: Most exploratory instance. Most novel angles."},
}};

// The text of an override field: trimmed text, or empty when missing or not text.
std::string override_field(const json& entry, std::string_view key) {
    if (!entry.is_object()) return {};
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return {};
    return std::string(text::trim(it->get_ref<const std::string&>()));
}

std::string role_identity(const PanelMemberConfig& seat) {
    return seat.role_preset_id ? "preset:" + *seat.role_preset_id : "text:" + std::string(text::trim(seat.role));
}

std::string copy_model(const PanelMemberConfig& seat, std::size_t copy, bool deep_reasoning) {
    if (copy == 0) return seat.model;
    const auto ladder = std::find_if(std::begin(LADDERS), std::end(LADDERS),
                                     [&](const Ladder& l) { return l.provider == seat.provider; });
    if (ladder == std::end(LADDERS)) return seat.model;
    std::vector<std::string_view> others;
    for (std::string_view model : deep_reasoning ? ladder->deep : ladder->normal)
        if (model != seat.model) others.push_back(model);
    if (others.empty()) return seat.model;
    return std::string(others[(copy - 1) % others.size()]);
}

double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

}  // namespace

PanelSeats apply_custom_model_overrides(const PanelSeats& base_panel, const json& custom_models,
                                        const ModelCatalogueView& catalogue) {
    PanelSeats panel = base_panel;
    if (!custom_models.is_array() || custom_models.empty()) return panel;
    for (std::size_t i = 0; i < panel.size() && i < custom_models.size(); ++i) {
        PanelMemberConfig& seat = panel[i];
        const std::string given_provider = override_field(custom_models[i], "provider");
        const std::string given_model = override_field(custom_models[i], "model");
        if (given_provider.empty() && given_model.empty()) continue;
        const std::string own_provider(to_string(seat.provider));
        const std::string provider = given_provider.empty() ? own_provider : given_provider;
        std::string model = given_model;
        if (model.empty()) {
            if (!given_provider.empty() && given_provider != own_provider) {
                const std::vector<std::string> models = catalogue.models_for_provider(provider);
                if (models.empty())
                    throw InvalidPanelOverrideError(fmt::format(
                        "Panel slot '{}' was overridden to provider '{}' but no models are registered for that "
                        "provider in the catalog.",
                        seat.name, provider));
                model = models.front();
            } else {
                model = seat.model;
            }
        }
        const std::optional<Provider> parsed = parse_closed<Provider>(provider);
        if (!parsed || !catalogue.model_exists(provider, model))
            throw InvalidPanelOverrideError(fmt::format(
                "Panel slot '{}' would run '{}' on '{}', which is not a valid (provider, model) pair. Pick a model "
                "listed under this provider in the catalog.",
                seat.name, model, provider));
        seat.provider = *parsed;
        seat.model = std::move(model);
    }
    return panel;
}

std::string_view short_model_label(std::string_view model) {
    for (const auto& [id, label] : MODEL_LABELS)
        if (id == model) return label;
    return model;
}

PanelSeats expand_panel(const PanelSeats& base_panel, std::int64_t copies, bool deep_reasoning, bool diversify_roles,
                        const RolePresetCatalogue* presets) {
    const std::int64_t n = std::clamp<std::int64_t>(copies, 1, MAX_COPIES);
    if (n == 1 || base_panel.empty()) return base_panel;
    const auto count = static_cast<std::size_t>(n);

    bool rotate = false;
    if (!diversify_roles)
        for (const PanelMemberConfig& seat : base_panel)
            if (role_identity(seat) != role_identity(base_panel.front())) rotate = true;

    // The whole catalogue is read once per expansion, not once per copy.
    std::optional<std::vector<RolePreset>> catalogue;
    if (diversify_roles && presets != nullptr) catalogue = presets->list_presets();

    PanelSeats expanded;
    for (std::size_t i = 0; i < base_panel.size(); ++i) {
        const PanelMemberConfig& base = base_panel[i];
        for (std::size_t k = 0; k < count; ++k) {
            const PanelMemberConfig& source = rotate ? base_panel[(i + k) % base_panel.size()] : base;
            const std::string_view suffix = ROLE_SUFFIXES[count][k];
            PanelMemberConfig seat = base;
            seat.name = fmt::format("{}-{}", base.name, static_cast<char>('A' + k));
            seat.temperature =
                std::clamp(base.temperature + TEMPERATURE_OFFSETS[count][k], 0.0, MAX_EXPANDED_TEMPERATURE);
            seat.model = copy_model(base, k, deep_reasoning);
            std::string role(text::trim_right(source.role));
            std::optional<std::string> display_name = source.role_display_name;
            std::optional<std::string> preset_id = source.role_preset_id;
            if (diversify_roles && k >= 1 && source.role_preset_id && catalogue) {
                const auto own = std::find_if(catalogue->begin(), catalogue->end(),
                                              [&](const RolePreset& p) { return p.id == *source.role_preset_id; });
                if (own != catalogue->end()) {
                    std::vector<const RolePreset*> alternates;
                    for (const RolePreset& p : *catalogue)
                        if (p.category == own->category && p.id != own->id) alternates.push_back(&p);
                    std::stable_sort(alternates.begin(), alternates.end(),
                                     [](const RolePreset* a, const RolePreset* b) { return a->id < b->id; });
                    if (!alternates.empty()) {
                        const RolePreset& alternate = *alternates[(k - 1) % alternates.size()];
                        role = std::string(text::trim_right(alternate.prompt));
                        display_name = alternate.display_name;
                        preset_id = alternate.id;
                    }
                }
            }
            seat.role = suffix.empty() ? role : role + "\n\n" + std::string(suffix);
            const std::string_view label = short_model_label(seat.model);
            seat.role_display_name =
                display_name ? fmt::format("{} · {}", *display_name, label) : std::string(label);
            seat.role_preset_id = preset_id;
            expanded.push_back(std::move(seat));
        }
    }
    return expanded;
}

json estimate_session_cost(std::int64_t panel_size, std::int64_t max_rounds, std::int64_t avg_tokens_per_call) {
    // Rough flagship averages in USD per 1,000 tokens, and per NLI call and embedding.
    constexpr double INPUT_PER_1K = 0.008;
    constexpr double OUTPUT_PER_1K = 0.03;
    constexpr double NLI_CALL = 0.002;
    constexpr double EMBEDDING = 0.0001;

    const std::int64_t n = panel_size;
    const std::int64_t panel_call_count = n + n * max_rounds + 1;
    const double tokens = static_cast<double>(avg_tokens_per_call);
    const double per_call = tokens * INPUT_PER_1K / 1000.0 + tokens * OUTPUT_PER_1K / 1000.0;
    const std::int64_t pairs = n * (n - 1) / 2;
    const std::int64_t claims = n <= 3 ? 3 : (n <= 6 ? 2 : 1);
    const std::int64_t scorings = max_rounds + 1;
    const std::int64_t nli_call_count = pairs * claims * claims * scorings;

    const double panel_cost = static_cast<double>(panel_call_count) * per_call;
    const double nli_cost = static_cast<double>(nli_call_count) * NLI_CALL;
    const double embeddings = static_cast<double>(n * scorings) * EMBEDDING;
    return json{{"panel_calls", round_to(panel_cost, 3)},
                {"nli_calls", round_to(nli_cost, 3)},
                {"embeddings", round_to(embeddings, 3)},
                {"total_usd", round_to(panel_cost + nli_cost + embeddings, 2)},
                {"nli_call_count", nli_call_count},
                {"panel_call_count", panel_call_count}};
}

}  // namespace qv
