// Pure steps that shape a debate panel before it runs: per-seat model overrides checked against the
// model catalogue, expansion of each seat into several varied copies, and
// the rough cost preview shown before a session starts. Every step returns new seats.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/presets/role_presets.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

using PanelSeats = std::vector<PanelMemberConfig>;

// A model override the catalogue does not allow; its text is shown to the user.
QV_DEFINE_ERROR(InvalidPanelOverrideError, Error);

// The questions the overrides ask of the model catalogue.
struct ModelCatalogueView {
    // The provider's models in catalogue order (empty for an unknown provider).
    std::function<std::vector<std::string>(std::string_view provider)> models_for_provider;
    // Whether the catalogue lists that model under that provider.
    std::function<bool(std::string_view provider, std::string_view model)> model_exists;
};

// Per base seat i, the i-th override record's "provider" and "model" (trimmed; empty or missing
// keeps the seat's own). A new provider without a model takes the provider's first catalogue model.
// Entries beyond the panel are ignored; null or empty keeps the panel. Throws
// InvalidPanelOverrideError when the provider has no models or the pair is not in the catalogue.
PanelSeats apply_custom_model_overrides(const PanelSeats& base_panel, const json& custom_models,
                                        const ModelCatalogueView& catalogue);

// The short display label of a model id ("Opus 4.7", "GPT-5 mini", ...); any other id is its own.
std::string_view short_model_label(std::string_view model);

// Each base seat becomes `copies` seats (clamped to 1..5; 1 returns the panel unchanged) named
// "<name>-A", "-B", ..., with spread temperatures (clamped to 0..1.5), models from the provider's
// ladder, the copy's variation suffix, and — when the base seats differ in role and roles are not
// diversified — the roles rotated across copies. With `diversify_roles`, later copies of a preset
// seat take other presets of its category from `presets` (when given).
PanelSeats expand_panel(const PanelSeats& base_panel, std::int64_t copies, bool deep_reasoning = false,
                        bool diversify_roles = false, const RolePresetCatalogue* presets = nullptr);

// The rough cost preview in USD: panel_calls, nli_calls, embeddings (costs, 3 decimals), total_usd
// (2 decimals), nli_call_count, panel_call_count.
json estimate_session_cost(std::int64_t panel_size, std::int64_t max_rounds = 6, std::int64_t avg_tokens_per_call = 2000);

}  // namespace qv
