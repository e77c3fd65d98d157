// The fixed list of selectable models per vendor: it fills the Settings drop-downs and is what
// per-seat model overrides are checked against.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/util/json.hpp"

namespace qv {

// What a model is recommended for.
enum class ModelCategory { panel, moderator, summariser, embeddings, nli_judge };

// The category's JSON name ("panel", "nli_judge", ...).
std::string_view model_category_name(ModelCategory category);

// The category named `name`, or nothing.
std::optional<ModelCategory> model_category_from_name(std::string_view name);

struct ModelOption {
    std::string_view id;            // the vendor's model identifier
    std::string_view display_name;
    std::string_view description;
    std::span<const ModelCategory> recommended_for;
};

// The vendors of the catalogue, in catalogue order: anthropic, openai, google, mistral, voyage.
std::span<const std::string_view> catalogue_vendors();

// The vendor's models in catalogue order; empty for a vendor outside the catalogue.
std::span<const ModelOption> models_for_provider(std::string_view vendor);

// (vendor, option) pairs in catalogue order whose recommended_for holds `category`.
std::vector<std::pair<std::string_view, const ModelOption*>> models_for_role(ModelCategory category);

// Whether the vendor offers that model in the catalogue.
bool model_exists(std::string_view vendor, std::string_view model_id);

// The option's JSON form: id, display_name, description, recommended_for.
json model_option_json(const ModelOption& option);

// Vendor -> array of model_option_json, vendors and models in catalogue order.
json catalog_as_dict();

}  // namespace qv
