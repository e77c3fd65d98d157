// Wiring of the panel steps into the runner.
#include "backend/api/panel_hooks.hpp"

#include "backend/presets/directives.hpp"
#include "backend/settings/config_store.hpp"
#include "backend/settings/model_catalogue.hpp"

namespace qv {

ModelCatalogueView app_model_catalogue() {
    return ModelCatalogueView{
        .models_for_provider =
            [](std::string_view provider) {
                std::vector<std::string> ids;
                for (const ModelOption& option : models_for_provider(provider)) ids.emplace_back(option.id);
                return ids;
            },
        .model_exists = [](std::string_view provider, std::string_view model) { return model_exists(provider, model); },
    };
}

RolePresetLookup role_preset_lookup(std::optional<std::filesystem::path> data_dir) {
    // The data folder is moved into the lambda, and the catalogue is opened anew for each lookup,
    // so nothing about the presets is held between calls.
    return [data_dir = std::move(data_dir)](std::string_view id) -> std::optional<RolePresetRef> {
        const auto preset = RolePresetCatalogue(config_dir(data_dir)).get_preset(id);
        if (!preset) return std::nullopt;
        // Only the prompt and display name travel on; an unknown id gives none rather than an
        // error.
        return RolePresetRef{preset->prompt, preset->display_name};
    };
}

RunnerHooks make_runner_panel_hooks(std::optional<std::filesystem::path> data_dir, ModelCatalogueView catalogue) {
    RunnerHooks hooks;
    // The catalogue view is copied into the hook, and an invalid override is rethrown as
    // RunStartError with the same text, which start() treats as a refused start.
    hooks.apply_custom_models = [catalogue](PanelMembers panel, const json& custom_models) {
        try {
            return apply_custom_model_overrides(panel, custom_models, catalogue);
        } catch (const InvalidPanelOverrideError& e) {
            throw RunStartError(e.what());
        }
    };
    hooks.find_role_preset = role_preset_lookup(data_dir);
    // The catalogue lives only for this call, so the pointer given to expand_panel must not be
    // kept beyond it.
    hooks.expand_panel = [data_dir](PanelMembers panel, std::int64_t copies, bool deep_reasoning, bool diversify_roles) {
        const RolePresetCatalogue presets(config_dir(data_dir));
        return expand_panel(panel, copies, deep_reasoning, diversify_roles, &presets);
    };
    hooks.apply_directives = [](PanelMembers panel, const std::vector<std::string>& texts) {
        return apply_directives_to_panel(std::move(panel), texts);
    };
    return hooks;
}

}  // namespace qv
