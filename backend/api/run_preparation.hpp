// The preparation rules of a run: which panel actually runs (model overrides, fast mode, role
// overrides, the key filter, expansion, directives), the session's panel snapshot, and the Phase 1
// context fingerprint that decides whether stored positions still fit the brief.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/storage/persistence.hpp"
#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

// A start refused before anything ran (an invalid model override, no keys at all). Its text is meant
// for the user; the run routes answer 400 with it.
QV_DEFINE_ERROR(RunStartError, Error);

using PanelMembers = std::vector<PanelMemberConfig>;

// The choices stored with a session that shape its runs.
struct RunOptions {
    std::int64_t copies_per_provider = 1;
    std::vector<std::string> role_preset_ids{};  // per configured seat; "" keeps the seat's role
    std::vector<std::string> custom_roles{};     // per configured seat; a non-blank one wins over the preset id
    std::vector<std::string> directive_texts{};
    json custom_models = json::array();  // per-seat model override records
    bool fast_mode = false;
    bool deep_reasoning = false;
    bool diversify_roles = false;
    bool enable_tools = false;
    std::optional<std::string> language{};  // the session's language name
};

struct RunRequest {
    std::string session_id;
    std::string stream_id;
    std::string topic;
    std::string goal;
    std::optional<std::string> constraints{};
    std::string document_text{};
    std::string moderator_rules{};
    // The configuration to run with; none: the effective configuration of the runner's data folder.
    std::optional<AppConfig> config{};
    RunOptions options{};
};

// A role preset as the role overrides apply it.
struct RolePresetRef {
    std::string prompt;
    std::string display_name;
};

// The panel steps that belong to other parts of the system. Each may be left empty: the step then
// changes nothing, and no role preset is known.
struct PanelHooks {
    // Per-seat model overrides. Throws RunStartError with the override error's text for an invalid one.
    std::function<PanelMembers(PanelMembers, const json& custom_models)> apply_custom_models;
    // The role preset with that (trimmed) id, or nothing.
    std::function<std::optional<RolePresetRef>(std::string_view preset_id)> find_role_preset;
    // Expansion in the "shared" mode for more than one copy per provider.
    std::function<PanelMembers(PanelMembers, std::int64_t copies, bool deep_reasoning, bool diversify_roles)>
        expand_panel;
    // Session-wide directives applied to every seat's role.
    std::function<PanelMembers(PanelMembers, const std::vector<std::string>& directive_texts)> apply_directives;
};

// The panel that will run, and what the key filter did to the configured one.
struct PreparedPanel {
    PanelMembers panel{};
    std::size_t configured = 0;                // seats in the configuration's panel
    std::vector<std::string> kept_names{};     // seats that passed the key filter
    std::vector<std::string> removed_labels{};  // "name (provider)" of seats without a key
};

// Applies, in order: model overrides, fast mode (unless deep reasoning is on), role overrides, the key
// filter, expansion and directives. Throws RunStartError for an invalid model override or when no
// seat has a key.
PreparedPanel prepare_run_panel(const RunRequest& request, const AppConfig& config, const PanelHooks& hooks);

// Whether the run gets tools: asked for, the tavily key stored, and the voyage key too when the
// configuration embeds with Voyage (retrieval embeds each query with the configured embedder).
bool tools_available(const RunOptions& options, const AppConfig& config);

// Stores the prepared panel as the session's panel snapshot (and its size). A storage failure is
// logged, never thrown: the snapshot is a display aid.
awaitable<void> refresh_panel_snapshot(const Persistence& store, const std::string& session_id,
                                       const PanelMembers& panel);

// The folder inside a stream that holds debates set aside (one subfolder per archiving).
inline constexpr std::string_view ARCHIVE_FOLDER = "archive";

// Whether the stream is a root stream: its record names no parent (a stream without a record counts as
// one; an unreadable record does not).
bool is_root_stream(const Persistence& store, std::string_view session_id, std::string_view stream_id);

// Moves the stream's debate (rounds, consensus snapshots, short tails, interrupt log, role history,
// result and the reports derived from it) into a new subfolder of its archive folder, nothing deleted,
// and sets the stream's status back to "idle". Returns that subfolder, or nothing when the stream held
// none of these. Throws std::filesystem::filesystem_error or the store's errors when a move fails.
std::optional<std::filesystem::path> archive_stream_debate(const Persistence& store, std::string_view session_id,
                                                           std::string_view stream_id);

// For a root stream's start: compares the brief's fingerprint with the one stored at the last start.
// When they differ, the stream's earlier debate is archived and the session's stale Phase 1 positions
// are removed before the new fingerprint is stored (by the store's writer, waited for), so the stream
// starts afresh. Throws RunStartError when archiving, removing or storing fails; the stored fingerprint
// is then unchanged.
awaitable<void> check_phase1_staleness(const Persistence& store, const RunRequest& request);

// The label of a custom role: its first non-blank line, trimmed, cut at its first "." and trimmed,
// without a leading "you are an ", "you are a " or "you are " (any case), at most 60 characters,
// trimmed; "Custom role" when nothing is left.
std::string derive_custom_role_label(std::string_view custom_role);

// Role overrides by position: a non-blank custom role becomes the seat's role (with its label, no
// preset id); else a non-blank preset id that `find_preset` knows gives the preset's prompt, display
// name and id; else the seat stays. Lists shorter than the panel leave the remaining seats alone.
PanelMembers apply_role_overrides(PanelMembers panel, const std::vector<std::string>& role_preset_ids,
                                  const std::vector<std::string>& custom_roles,
                                  const std::function<std::optional<RolePresetRef>(std::string_view)>& find_preset);

// The first 16 lower-case hex digits of SHA-256 over "<topic>|<goal>|<constraints or empty>".
std::string phase1_context_fingerprint(std::string_view topic, std::string_view goal,
                                       const std::optional<std::string>& constraints);

}  // namespace qv
