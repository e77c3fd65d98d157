// The model catalogue: five vendors, thirteen models, each with what it is recommended for.
#include "backend/settings/model_catalogue.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

using enum ModelCategory;

// Index i here matches index i in MODELS_BY_VENDOR. A new vendor needs an entry at the same
// position in both arrays, and both sizes raised.
constexpr std::array<std::string_view, 5> VENDORS{"anthropic", "openai", "google", "mistral", "voyage"};

// One table serves both directions of lookup: category to name and name to category.
constexpr std::array<std::pair<ModelCategory, std::string_view>, 5> CATEGORY_NAMES{{
    {panel, "panel"},
    {moderator, "moderator"},
    {summariser, "summariser"},
    {embeddings, "embeddings"},
    {nli_judge, "nli_judge"},
}};

// A ModelOption holds only a span into one of these lists, so the lists live at namespace scope
// and outlive every option. Several models share the same list.
constexpr std::array<ModelCategory, 2> PANEL_AND_JUDGE{panel, nli_judge};
constexpr std::array<ModelCategory, 3> MODERATOR_JUDGE_PANEL{moderator, nli_judge, panel};
constexpr std::array<ModelCategory, 1> SUMMARISER_ONLY{summariser};
constexpr std::array<ModelCategory, 1> PANEL_ONLY{panel};
constexpr std::array<ModelCategory, 1> EMBEDDINGS_ONLY{embeddings};
// The empty span marks a model that is offered but recommended for nothing. It still shows up in
// models_for_provider and model_exists, but never in models_for_role.
constexpr std::span<const ModelCategory> NOTHING{};

// Each array's size must equal its number of entries. A smaller count fails to compile, and a
// larger one would leave empty options with blank ids.
const std::array<ModelOption, 4> ANTHROPIC_MODELS{{
    {"claude-opus-4-7", "Claude Opus 4.7",
     "Latest flagship — deepest reasoning, best for strategic and critical analysis", PANEL_AND_JUDGE},
    {"claude-opus-4-6", "Claude Opus 4.6", "Previous flagship — strong reasoning, slightly lower cost than 4.7",
     PANEL_AND_JUDGE},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6", "Balanced — good for moderation and NLI judging",
     MODERATOR_JUDGE_PANEL},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5",
     "Fast and cheap — used ONLY for short-tail summariser, never critical paths", SUMMARISER_ONLY},
}};

const std::array<ModelOption, 2> OPENAI_MODELS{{
    {"gpt-5", "GPT-5", "OpenAI flagship — strong empirical and quantitative reasoning", PANEL_ONLY},
    {"gpt-5-mini", "GPT-5 mini", "Smaller GPT-5 variant — not recommended for panel roles", NOTHING},
}};

const std::array<ModelOption, 2> GOOGLE_MODELS{{
    {"gemini-2.5-pro", "Gemini 2.5 Pro", "Google flagship — strong multi-domain synthesis and long-context handling",
     PANEL_ONLY},
    {"gemini-2.5-flash", "Gemini 2.5 Flash", "Faster Gemini variant — not recommended for panel roles", NOTHING},
}};

const std::array<ModelOption, 3> MISTRAL_MODELS{{
    {"mistral-large-latest", "Mistral Large",
     "Mistral flagship — strong multilingual reasoning, EU-hosted inference", PANEL_ONLY},
    {"mistral-medium-latest", "Mistral Medium", "Balanced Mistral — faster than Large, cheaper, still panel-capable",
     PANEL_ONLY},
    {"mistral-small-latest", "Mistral Small", "Fast Mistral variant — fast-mode swap target for the Mistral slot",
     NOTHING},
}};

const std::array<ModelOption, 2> VOYAGE_MODELS{{
    {"voyage-3-large", "Voyage 3 Large", "Best-in-class embeddings — 2048 dim, top retrieval quality",
     EMBEDDINGS_ONLY},
    {"voyage-3", "Voyage 3", "Standard Voyage 3 — 1024 dim, slightly lower quality", EMBEDDINGS_ONLY},
}};

// Same order as VENDORS.
const std::array<std::span<const ModelOption>, 5> MODELS_BY_VENDOR{ANTHROPIC_MODELS, OPENAI_MODELS, GOOGLE_MODELS,
                                                                   MISTRAL_MODELS, VOYAGE_MODELS};

}  // namespace

// Linear search over the table. A value missing from the table gives an empty view.
std::string_view model_category_name(ModelCategory category) {
    for (const auto& [value, name] : CATEGORY_NAMES)
        if (value == category) return name;
    return {};
}

// The match is exact and case-sensitive, so "Panel" gives nothing.
std::optional<ModelCategory> model_category_from_name(std::string_view name) {
    for (const auto& [value, known] : CATEGORY_NAMES)
        if (known == name) return value;
    return std::nullopt;
}

std::span<const std::string_view> catalogue_vendors() { return VENDORS; }

// The vendor match is exact and case-sensitive. An unknown vendor gives an empty span, which
// callers treat as no models.
std::span<const ModelOption> models_for_provider(std::string_view vendor) {
    for (std::size_t i = 0; i < VENDORS.size(); ++i)
        if (VENDORS[i] == vendor) return MODELS_BY_VENDOR[i];
    return {};
}

// Results list vendors in VENDORS order, then models in table order. The pointers refer to
// namespace-scope arrays and stay valid. For panel this yields seven pairs: three from the first
// vendor, one each from the second and third, and two from the fourth.
std::vector<std::pair<std::string_view, const ModelOption*>> models_for_role(ModelCategory category) {
    std::vector<std::pair<std::string_view, const ModelOption*>> found;
    for (std::size_t i = 0; i < VENDORS.size(); ++i)
        for (const auto& option : MODELS_BY_VENDOR[i])
            if (std::ranges::find(option.recommended_for, category) != option.recommended_for.end())
                found.emplace_back(VENDORS[i], &option);
    return found;
}

// An unknown vendor yields an empty span, so the answer is false. Model ids are compared exactly.
bool model_exists(std::string_view vendor, std::string_view model_id) {
    auto models = models_for_provider(vendor);
    return std::ranges::any_of(models, [&](const ModelOption& option) { return option.id == model_id; });
}

json model_option_json(const ModelOption& option) {
    json categories = json::array();
    // Names come from model_category_name, so a category missing from the table would appear as an
    // empty string.
    for (auto category : option.recommended_for) categories.push_back(model_category_name(category));
    return json{{"id", option.id},
                {"display_name", option.display_name},
                {"description", option.description},
                {"recommended_for", std::move(categories)}};
}

// Every vendor gets a key, including one whose model list is empty, which would map to an empty
// array.
json catalog_as_dict() {
    json catalogue = json::object();
    for (std::size_t i = 0; i < VENDORS.size(); ++i) {
        json models = json::array();
        for (const auto& option : MODELS_BY_VENDOR[i]) models.push_back(model_option_json(option));
        catalogue[std::string(VENDORS[i])] = std::move(models);
    }
    return catalogue;
}

}  // namespace qv
