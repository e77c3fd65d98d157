// The role preset catalogue.
#include "backend/presets/role_presets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace qv {

// The compiled-in bytes of role_presets.json (generated at build time).
extern const unsigned char ROLE_PRESETS_DATA[];
// The data is read with this explicit length, so the byte array needs no terminator.
extern const std::size_t ROLE_PRESETS_DATA_SIZE;

namespace {

// User entries must carry these three keys, and the optional two must be strings when present.
// preset_entry_problem does not inspect keys outside both lists.
constexpr std::array<std::string_view, 3> REQUIRED{"id", "display_name", "prompt"};
constexpr std::array<std::string_view, 2> OPTIONAL{"category", "short_description"};
// The user file wrapper and save_user_preset share this one set of fields, so reading and saving
// apply the same checks.
constexpr PresetFields FIELDS{REQUIRED, OPTIONAL};

struct Builtins {
    std::string framing_block;
    std::vector<RolePreset> presets;
};

// A broken data file is a build defect, so it fails loudly on first use rather than hiding presets.
Builtins load_builtins() {
    // Each at() throws on a missing key, so a built-in entry lacking any of its five keys stops
    // the load. Built-ins keep their text under "paragraph", and the prompt becomes paragraph, a
    // line break, then the framing block. A paragraph "X" gives "X\n" followed by the block.
    const std::string_view text(reinterpret_cast<const char*>(ROLE_PRESETS_DATA), ROLE_PRESETS_DATA_SIZE);
    const json data = parse_json(text);
    Builtins builtins;
    builtins.framing_block = data.at("framing_block").get<std::string>();
    for (const json& entry : data.at("presets")) {
        builtins.presets.push_back(RolePreset{
            .id = entry.at("id").get<std::string>(),
            .display_name = entry.at("display_name").get<std::string>(),
            .category = entry.at("category").get<std::string>(),
            .short_description = entry.at("short_description").get<std::string>(),
            .prompt = entry.at("paragraph").get<std::string>() + "\n" + builtins.framing_block,
        });
    }
    return builtins;
}

// The function-local static is loaded on first use and shared afterwards. If loading throws, the
// initialisation is not completed and the next call tries again.
const Builtins& builtins() {
    static const Builtins loaded = load_builtins();
    return loaded;
}

// This uses operator[] without checks, so it may only receive entries that passed
// preset_entry_problem with FIELDS, as both callers ensure. A missing category becomes "custom".
// Unlike built-ins, a user prompt is taken as stored, with no framing block appended.
RolePreset from_entry(const json& entry) {
    return RolePreset{
        .id = entry["id"].get<std::string>(),
        .display_name = entry["display_name"].get<std::string>(),
        .category = entry.contains("category") ? entry["category"].get<std::string>() : "custom",
        .short_description = entry.contains("short_description") ? entry["short_description"].get<std::string>() : "",
        .prompt = entry["prompt"].get<std::string>(),
    };
}

}  // namespace

json role_preset_json(const RolePreset& preset) {
    return json{{"id", preset.id},
                {"display_name", preset.display_name},
                {"category", preset.category},
                {"short_description", preset.short_description},
                {"prompt", preset.prompt}};
}

std::span<const RolePreset> builtin_role_presets() { return builtins().presets; }

std::string_view role_framing_block() { return builtins().framing_block; }

RolePresetCatalogue::RolePresetCatalogue(std::filesystem::path config_dir)
    : file_(std::move(config_dir) / "user_role_presets.json", FIELDS) {}

// The user file is read anew on each call. usable_entries has already dropped invalid entries, or
// all entries when the file is unreadable.
std::vector<RolePreset> RolePresetCatalogue::user_presets() const {
    std::vector<RolePreset> presets;
    for (const json& entry : file_.usable_entries()) presets.push_back(from_entry(entry));
    return presets;
}

std::vector<RolePreset> RolePresetCatalogue::list_presets() const {
    // Both calls return the same static vector, so begin and end belong to one range.
    std::vector<RolePreset> presets(builtin_role_presets().begin(), builtin_role_presets().end());
    for (RolePreset& preset : user_presets()) presets.push_back(std::move(preset));
    return presets;
}

// Built-ins are searched first, so a user preset sharing a built-in id is never returned here,
// although it still appears in list_presets and user_presets.
std::optional<RolePreset> RolePresetCatalogue::get_preset(std::string_view id) const {
    for (const RolePreset& preset : builtin_role_presets())
        if (preset.id == id) return preset;
    for (RolePreset& preset : user_presets())
        if (preset.id == id) return std::move(preset);
    return std::nullopt;
}

// Groups are found by a linear search. For example, categories A, B, A give the groups A with two
// presets, then B with one.
std::vector<std::pair<std::string, std::vector<RolePreset>>> RolePresetCatalogue::presets_by_category() const {
    std::vector<std::pair<std::string, std::vector<RolePreset>>> groups;
    for (RolePreset& preset : list_presets()) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == preset.category; });
        if (group == groups.end()) group = groups.insert(groups.end(), {preset.category, {}});
        group->second.push_back(std::move(preset));
    }
    return groups;
}

bool RolePresetCatalogue::is_user_preset(std::string_view id) const {
    const auto presets = user_presets();
    return std::any_of(presets.begin(), presets.end(), [&](const RolePreset& p) { return p.id == id; });
}

RolePreset RolePresetCatalogue::save_user_preset(const json& body) const {
    // Validation has to come first, because from_entry reads the fields without checking them.
    if (auto problem = preset_entry_problem(body, FIELDS)) throw PresetValidationError(*problem);
    const RolePreset preset = from_entry(body);
    // The stored record is rebuilt from the preset, so defaults such as category "custom" are
    // written out and any extra keys in the body are dropped.
    file_.upsert(role_preset_json(preset));
    return preset;
}

bool RolePresetCatalogue::delete_user_preset(std::string_view id) const { return file_.remove(id); }

}  // namespace qv
