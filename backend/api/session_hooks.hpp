// Seams of the session routes onto other subsystems: directive presets, role presets and custom
// roles, per-seat model overrides, panel expansion, the privacy mapping check, document copying and
// re-pseudonymisation, and the cost estimate. A hook refuses a request by throwing ApiError with the
// status and detail to answer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/json.hpp"

namespace qv {

using Panel = std::vector<PanelMemberConfig>;

// The model each provider's seats switch to in fast mode (unless deep reasoning is on).
inline constexpr std::array<std::pair<Provider, std::string_view>, 4> FAST_MODE_MODELS{{
    {Provider::anthropic, "claude-sonnet-4-6"},
    {Provider::openai, "gpt-5-mini"},
    {Provider::google, "gemini-2.5-flash"},
    {Provider::mistral, "mistral-small-latest"},
}};

// What the user chose for the panel of one session.
struct PanelChoices {
    json custom_models = json::array();  // per-seat model override records
    bool fast_mode = false;
    bool deep_reasoning = false;
    bool diversify_roles = false;
    std::vector<std::string> role_preset_ids;  // per base seat; "" keeps the seat's role
    std::vector<std::string> custom_roles;     // per base seat; wins over the preset id
    std::int64_t copies_per_provider = 1;
    std::vector<std::string> directive_texts;  // resolved directive texts
};

struct SessionRouteHooks {
    // Directive presets: refuses a selection that breaks a category rule (400 with the rule's text).
    std::function<void(const std::vector<std::string>& preset_ids)> validate_directive_selection;
    // Directive presets: the texts of the ticked presets, then the custom directives.
    std::function<std::vector<std::string>(const std::vector<std::string>& preset_ids,
                                           const std::vector<std::string>& custom_directives)>
        resolve_directives;

    // Panel steps, applied in this order by prepare_panel (fast mode sits between the first two).
    std::function<Panel(Panel, const json& custom_models)> apply_custom_models;  // 400 on an unknown model
    std::function<Panel(Panel, const std::vector<std::string>& role_preset_ids,
                        const std::vector<std::string>& custom_roles)>
        apply_role_overrides;
    std::function<Panel(Panel, std::int64_t copies_per_provider, bool deep_reasoning, bool diversify_roles)>
        expand_panel;
    std::function<Panel(Panel, const std::vector<std::string>& directive_texts)> apply_directives;

    // Privacy mode: why a sent privacy mapping cannot be loaded, or nothing when it can.
    std::function<std::optional<std::string>(const json& mapping)> privacy_mapping_problem;
    // Privacy mode: re-pseudonymises the session's documents (images: OCR, pseudonymise, delete the
    // bytes, a new digest) against the session's stored mapping, stores the grown mapping and returns
    // the per-document changes (a list). Throws ApiError 503 when the pseudonymiser is unavailable.
    std::function<awaitable<json>(Persistence store, std::string session_id)> resanitize_documents;

    // Duplicate: copies the source session's documents into the new one. May throw; the caller logs.
    std::function<void(const Persistence& store, std::string_view source_id, std::string_view new_id)>
        copy_documents;

    // Cost preview: the rough estimate for a panel size and round count (null while unavailable).
    std::function<json(std::int64_t panel_size, std::int64_t max_rounds)> estimate_session_cost;
};

// The hooks of the application for a data folder (none: the default one): directives checked and
// resolved against the directive catalogue, model overrides against the model catalogue (400 with
// the override's text), role overrides from the role preset catalogue, expansion, directives and the
// cost preview, and the document copy of a duplicate. A privacy mapping is accepted when it reads as
// a placeholder table. Documents are not re-pseudonymised until the privacy steps provide that.
SessionRouteHooks default_session_route_hooks(std::optional<std::filesystem::path> data_dir = std::nullopt);

// The panel for a session: the configured panel, then the per-seat model overrides, the fast-mode
// models (fast mode without deep reasoning), the role overrides (when any is given), the expansion
// (more than one copy) and the directives (when any text is given). Hooks left empty are skipped.
Panel prepare_panel(const AppConfig& config, const PanelChoices& choices, const SessionRouteHooks& hooks);

}  // namespace qv
