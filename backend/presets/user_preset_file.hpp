// The user's own presets: one JSON array per kind in the config folder, read on every call and
// rewritten whole. An entry that is not usable hides only itself; a file that does not parse hides
// every user entry and is never overwritten, so the user can repair it by hand.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/errors.hpp"
#include "backend/util/json.hpp"

namespace qv {

QV_DEFINE_ERROR(PresetError, Error);
// A save or delete body that cannot become a preset (the routes answer 400 with the text).
QV_DEFINE_ERROR(PresetValidationError, PresetError);
// The user file does not parse, so a rewrite would lose what it holds (the routes answer 409).
QV_DEFINE_ERROR(UserPresetFileUnreadable, PresetError);

// The fields of one kind of preset, in the order they are written.
struct PresetFields {
    std::span<const std::string_view> required;  // must be present and text
    std::span<const std::string_view> optional;  // text when present
};

// Why `entry` cannot be a preset of these fields ("<field> must be a string", a missing field, a bad
// id), or nothing when it can. Missing fields are reported together, in field order.
std::optional<std::string> preset_entry_problem(const json& entry, const PresetFields& fields);

class UserPresetFile {
public:
    UserPresetFile(std::filesystem::path path, PresetFields fields);

    const std::filesystem::path& path() const { return path_; }

    // The usable entries in file order. A missing file gives none; a file that does not parse gives
    // none and a warning; each unusable entry is skipped with a warning naming the file and position.
    std::vector<json> usable_entries() const;

    // Replaces the first usable entry with the record's id, or appends it, and rewrites the file
    // atomically; unusable entries are written back as they were. Throws UserPresetFileUnreadable
    // when the file exists but does not parse (it is left untouched), StorageIOError on write failure.
    void upsert(const json& record) const;

    // Drops every usable entry with that id and rewrites the file; false, with the file untouched,
    // when none had it. Throws as upsert.
    bool remove(std::string_view id) const;

private:
    struct Contents {
        json entries = json::array();
        bool unreadable = false;
        std::string parse_problem;
    };
    Contents read() const;
    json rewritable_entries() const;
    void write(const json& entries) const;

    std::filesystem::path path_;
    PresetFields fields_;
};

}  // namespace qv
