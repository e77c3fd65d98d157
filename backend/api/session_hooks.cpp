// Default hooks of the session routes and the panel preparation that runs them.
#include "backend/api/session_hooks.hpp"

namespace qv {

namespace {

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

SessionRouteHooks default_session_route_hooks() {
    SessionRouteHooks hooks;
    hooks.validate_directive_selection = [](const std::vector<std::string>&) {};
    hooks.resolve_directives = [](const std::vector<std::string>&, const std::vector<std::string>& custom) {
        // Preset ids resolve to nothing until the directive catalogue exists; custom texts stand.
        std::vector<std::string> texts;
        for (const std::string& text : custom)
            if (std::string t = trimmed(text); !t.empty()) texts.push_back(std::move(t));
        return texts;
    };
    hooks.apply_custom_models = [](Panel panel, const json&) { return panel; };
    hooks.apply_role_overrides = [](Panel panel, const std::vector<std::string>&, const std::vector<std::string>&) {
        return panel;
    };
    hooks.expand_panel = [](Panel panel, std::int64_t, bool, bool) { return panel; };
    hooks.apply_directives = [](Panel panel, const std::vector<std::string>&) { return panel; };
    hooks.privacy_mapping_problem = [](const json& mapping) -> std::optional<std::string> {
        if (!mapping.is_object()) return "expected an object";
        if (const auto it = mapping.find("entities"); it != mapping.end() && !it->is_object())
            return "'entities' must be an object";
        return std::nullopt;
    };
    hooks.resanitize_documents = [](const Persistence&, std::string_view, const json&) { return json::array(); };
    hooks.copy_documents = [](const Persistence&, std::string_view, std::string_view) {};
    hooks.estimate_session_cost = [](std::int64_t, std::int64_t) { return json(nullptr); };
    return hooks;
}

Panel prepare_panel(const AppConfig& config, const PanelChoices& choices, const SessionRouteHooks& hooks) {
    Panel panel = config.panel;
    if (!choices.custom_models.empty() && hooks.apply_custom_models)
        panel = hooks.apply_custom_models(std::move(panel), choices.custom_models);
    if (choices.fast_mode && !choices.deep_reasoning) {
        for (PanelMemberConfig& member : panel)
            for (const auto& [provider, model] : FAST_MODE_MODELS)
                if (member.provider == provider) member.model = std::string(model);
    }
    if ((!choices.role_preset_ids.empty() || !choices.custom_roles.empty()) && hooks.apply_role_overrides)
        panel = hooks.apply_role_overrides(std::move(panel), choices.role_preset_ids, choices.custom_roles);
    if (choices.copies_per_provider > 1 && hooks.expand_panel)
        panel = hooks.expand_panel(std::move(panel), choices.copies_per_provider, choices.deep_reasoning,
                                   choices.diversify_roles);
    if (!choices.directive_texts.empty() && hooks.apply_directives)
        panel = hooks.apply_directives(std::move(panel), choices.directive_texts);
    return panel;
}

}  // namespace qv
