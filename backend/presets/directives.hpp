// Directive presets: session-wide instructions (language, audience, format, epistemic discipline,
// regulatory scope, ethics) given to every seat on top of its role. Built-ins, the user's own from
// user_directive_presets.json in the config folder, the per-category selection rules, the session
// language, and the block appended to every seat's role.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/presets/user_preset_file.hpp"
#include "backend/settings/config_model.hpp"
#include "backend/util/json.hpp"

namespace qv {

// A selection breaking a category's one-primary rule; its text is shown to the user.
QV_DEFINE_ERROR(DirectiveSelectionError, PresetError);

enum class DirectiveKind { primary, addon };

std::string_view directive_kind_name(DirectiveKind kind);

struct DirectivePreset {
    std::string id;
    std::string category;
    DirectiveKind kind = DirectiveKind::primary;
    std::string label;
    std::string short_description;
    std::string text;
};

// The record with the keys id, category, kind, label, short_description, text.
json directive_preset_json(const DirectivePreset& preset);

// The built-in directives in catalogue order.
std::span<const DirectivePreset> builtin_directive_presets();

// The first line of the block appended to every seat's role.
inline constexpr std::string_view DIRECTIVE_BLOCK_HEADING =
    "SESSION DIRECTIVES (binding for every phase, additional to your role):";

// The built-ins plus the user directives of one config folder, read afresh on every call.
class DirectiveCatalogue {
public:
    // The user file is user_directive_presets.json in `config_dir`.
    explicit DirectiveCatalogue(std::filesystem::path config_dir);

    // The built-ins in catalogue order, then the user directives in file order.
    std::vector<DirectivePreset> list_presets() const;
    // The first directive of list_presets() with that id.
    std::optional<DirectivePreset> get_preset(std::string_view id) const;
    // Category -> directives, categories in order of first appearance.
    std::vector<std::pair<std::string, std::vector<DirectivePreset>>> presets_by_category() const;
    std::vector<DirectivePreset> user_presets() const;
    bool is_user_preset(std::string_view id) const;

    // Saves a user directive from `body` (id, label, text; optional category, default "custom", and
    // short_description, default empty). A given kind is not taken over: user directives are always
    // primary. Replaces the same id in place or appends. Throws PresetValidationError,
    // UserPresetFileUnreadable, StorageIOError.
    DirectivePreset save_user_preset(const json& body) const;
    // Removes every user directive with that id; false when there was none. Throws as save.
    bool delete_user_preset(std::string_view id) const;

    // Refuses a selection with two primaries in one category whose rule allows one (language is
    // exclusive; audience, format and scope take one primary plus add-ons). Duplicates count once,
    // unknown ids and add-ons are skipped. When several categories break the rule, the first of
    // language, audience, format, scope is named. Throws DirectiveSelectionError.
    void validate_selection(const std::vector<std::string>& ids) const;

    // The texts of the ids in order (unknown ids dropped, repeats kept), then the custom texts
    // trimmed, empty ones dropped.
    std::vector<std::string> resolve(const std::vector<std::string>& ids,
                                     const std::vector<std::string>& custom_texts = {}) const;

private:
    UserPresetFile file_;
};

// The language the first language directive among `ids` names ("German", "English", or German with
// English technical terms), or nothing.
std::optional<std::string> detect_session_language(const std::vector<std::string>& ids);

// Every seat with its role (trailing whitespace removed), an empty line and the directive block:
// the heading, then one "  - <text>" line per non-empty trimmed text, continuation lines indented by
// four blanks. An empty list leaves the seats as they are.
std::vector<PanelMemberConfig> apply_directives_to_panel(std::vector<PanelMemberConfig> panel,
                                                          const std::vector<std::string>& texts);

}  // namespace qv
