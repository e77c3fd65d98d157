// The session routes' hooks of the application and the panel preparation that runs them.
#include "backend/api/session_hooks.hpp"
#include "backend/privacy/privacy_mapping.hpp"

#include <fmt/format.h>

#include "backend/api/documents_routes.hpp"
#include "backend/documents/document_store.hpp"
#include "backend/privacy/mapping_store.hpp"
#include "backend/privacy/pseudonymizer.hpp"
#include "backend/privacy/session_lock.hpp"
#include "backend/privacy/session_privacy.hpp"
#include "backend/api/orchestrator_runner.hpp"
#include "backend/api/panel_hooks.hpp"
#include "backend/engine/panel_steps.hpp"
#include "backend/presets/directives.hpp"
#include "backend/server/http.hpp"
#include "backend/settings/config_store.hpp"

namespace qv {

namespace {

// One text of a document through the pseudonymiser. The table is stored after every call, so that a
// later failure never leaves a rewritten document whose placeholders the stored table lacks.
awaitable<std::pair<std::string, json>> pseudonymise_document_text(Persistence store, std::string session_id,
                                                                   std::string text, json mapping) {
    // Made outside the try block: g++ 12 destroys by-value arguments of a call awaited inside one twice.
    auto call = privacy::pseudonymize(std::move(text), privacy::PrivacyMapping::from_dict(mapping));
    std::optional<privacy::PseudonymizeResult> done;
    try {
        done = co_await std::move(call);
    } catch (const privacy::PseudonymizerUnavailable& e) {
        throw ApiError(503, fmt::format("The documents could not be pseudonymised, so the session stays locked "
                                        "for runs until a later save succeeds: {}",
                                        e.what()));
    }
    privacy::save_stored_mapping(store, session_id, done->mapping);
    co_return std::pair<std::string, json>{std::move(done->pseudonymized_text), done->mapping.to_dict()};
}

// Switching privacy mode on: under the session's lock, every stored document's text and digest are
// pseudonymised, image bytes and other originals deleted. Returns the per-document records.
awaitable<json> resanitize_session_documents(Persistence store, std::string session_id) {
    privacy::SessionLockGuard guard = co_await privacy::lock_session(session_id);
    json mapping;
    try {
        mapping = privacy::load_mapping_or_throw(store, session_id).to_dict();
    } catch (const privacy::PrivacyMappingUnreadable& e) {
        throw ApiError(500, e.what());
    }
    PseudonymiseText pseudonymise = [store, session_id](std::string text, json table) {
        return pseudonymise_document_text(store, session_id, std::move(text), std::move(table));
    };
    auto apply = [](std::string_view text, const json& table) {
        return privacy::apply_mapping(text, privacy::PrivacyMapping::from_dict(table));
    };
    // The store must outlive the awaited call: its coroutine keeps a pointer to it.
    const DocumentStore docs(store);
    auto work = docs.re_pseudonymize_documents(session_id, std::move(mapping), std::move(pseudonymise), std::move(apply));
    auto [final_mapping, records] = co_await std::move(work);
    co_return records;
}

}  // namespace

SessionRouteHooks default_session_route_hooks(std::optional<std::filesystem::path> data_dir) {
    SessionRouteHooks hooks;
    hooks.validate_directive_selection = [data_dir](const std::vector<std::string>& ids) {
        try {
            DirectiveCatalogue(config_dir(data_dir)).validate_selection(ids);
        } catch (const DirectiveSelectionError& e) {
            throw ApiError(400, e.what());
        }
    };
    hooks.resolve_directives = [data_dir](const std::vector<std::string>& ids, const std::vector<std::string>& custom) {
        return DirectiveCatalogue(config_dir(data_dir)).resolve(ids, custom);
    };
    hooks.apply_custom_models = [catalogue = app_model_catalogue()](Panel panel, const json& custom_models) {
        try {
            return apply_custom_model_overrides(panel, custom_models, catalogue);
        } catch (const InvalidPanelOverrideError& e) {
            throw ApiError(400, e.what());
        }
    };
    // The runner applies the same function to the same stored choices, so the snapshot written at
    // creation already shows the roles the run will use.
    hooks.apply_role_overrides = [find = role_preset_lookup(data_dir)](Panel panel, const std::vector<std::string>& ids,
                                                                       const std::vector<std::string>& custom) {
        return apply_role_overrides(std::move(panel), ids, custom, find);
    };
    hooks.expand_panel = [data_dir](Panel panel, std::int64_t copies, bool deep_reasoning, bool diversify_roles) {
        const RolePresetCatalogue presets(config_dir(data_dir));
        return expand_panel(panel, copies, deep_reasoning, diversify_roles, &presets);
    };
    hooks.apply_directives = [](Panel panel, const std::vector<std::string>& texts) {
        return apply_directives_to_panel(std::move(panel), texts);
    };
    hooks.privacy_mapping_problem = [](const json& mapping) -> std::optional<std::string> {
        try {
            privacy::PrivacyMapping::from_dict(mapping);
        } catch (const privacy::PrivacyError& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    };
    hooks.copy_documents = copy_session_documents;
    hooks.resanitize_documents = resanitize_session_documents;
    hooks.estimate_session_cost = [](std::int64_t panel_size, std::int64_t max_rounds) {
        return estimate_session_cost(panel_size, max_rounds);
    };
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
