// Role presets: ready-made expert personas for a panel seat. The built-in catalogue (its German
// texts come from role_presets.json, compiled in) followed by the user's own presets from
// user_role_presets.json in the config folder.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/presets/user_preset_file.hpp"
#include "backend/util/json.hpp"

namespace qv {

struct RolePreset {
    std::string id;
    std::string display_name;
    std::string category;
    std::string short_description;
    std::string prompt;

    bool operator==(const RolePreset&) const = default;
};

// The record with the keys id, display_name, category, short_description, prompt.
json role_preset_json(const RolePreset& preset);

// The built-in presets in catalogue order, read once from the compiled-in data.
std::span<const RolePreset> builtin_role_presets();

// The thinking principles every built-in prompt ends with (17 lines, no line break at either end).
std::string_view role_framing_block();

// The built-ins plus the user presets of one config folder. Nothing is cached: every call reads the
// user file again, so a hand edit shows at once.
class RolePresetCatalogue {
public:
    // The user file is user_role_presets.json in `config_dir`.
    explicit RolePresetCatalogue(std::filesystem::path config_dir);

    // The built-ins in catalogue order, then the user presets in file order.
    std::vector<RolePreset> list_presets() const;
    // The first preset of list_presets() with that id.
    std::optional<RolePreset> get_preset(std::string_view id) const;
    // Category -> presets, categories in order of first appearance, presets in list order.
    std::vector<std::pair<std::string, std::vector<RolePreset>>> presets_by_category() const;
    // The user presets in file order.
    std::vector<RolePreset> user_presets() const;
    bool is_user_preset(std::string_view id) const;

    // Saves a user preset from `body` (id, display_name, prompt; optional category, default "custom",
    // and short_description, default empty), replacing the user preset with the same id in place or
    // appending. Throws PresetValidationError for a body that is not a preset,
    // UserPresetFileUnreadable when the user file does not parse, StorageIOError.
    RolePreset save_user_preset(const json& body) const;
    // Removes every user preset with that id; false when there was none. Throws as save.
    bool delete_user_preset(std::string_view id) const;

private:
    UserPresetFile file_;
};

}  // namespace qv
