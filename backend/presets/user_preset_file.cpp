// Reading and rewriting the user's preset files.
#include "backend/presets/user_preset_file.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "backend/util/text.hpp"
#include "backend/storage/atomic_file.hpp"
#include "backend/util/log.hpp"

namespace qv {

namespace {

// The channel is created on first use and shared by every preset file.
const LogChannel& log() {
    static const LogChannel channel("presets");
    return channel;
}

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Checks run in order, and the first problem found is returned. For role fields, the entry
// {"id":"a"} gives "Missing required fields: display_name, prompt".
std::optional<std::string> preset_entry_problem(const json& entry, const PresetFields& fields) {
    if (!entry.is_object()) return "entry must be an object";
    std::vector<std::string> missing;
    for (std::string_view name : fields.required)
        if (!entry.contains(name)) missing.emplace_back(name);
    if (!missing.empty()) return fmt::format("Missing required fields: {}", text::join(missing, ", "));
    for (const auto& [key, value] : entry.items()) {
        if ((listed(fields.required, key) || listed(fields.optional, key)) && !value.is_string())
            return fmt::format("{} must be a string", key);
    }
    // The id is a path segment of the routes that read and delete a preset.
    const std::string& id = entry["id"].get_ref<const std::string&>();
    // An id made only of whitespace is refused, but a valid id is stored untrimmed.
    if (text::trim(id).empty()) return "id must not be blank";
    if (id.find('/') != std::string::npos) return "id must not contain '/'";
    return std::nullopt;
}

UserPresetFile::UserPresetFile(std::filesystem::path path, PresetFields fields)
    : path_(std::move(path)), fields_(fields) {}

UserPresetFile::Contents UserPresetFile::read() const {
    Contents contents;
    // A missing file counts as empty, not unreadable, so the first save creates it.
    const std::optional<std::string> text = read_file_if_exists(path_);
    if (!text) return contents;
    try {
        json parsed = parse_json(*text);
        // Only the top level is checked here; each element is validated later by the caller.
        if (!parsed.is_array()) {
            contents.unreadable = true;
            contents.parse_problem = "the file does not hold a list";
        } else {
            contents.entries = std::move(parsed);
        }
    } catch (const json::exception& e) {
        contents.unreadable = true;
        contents.parse_problem = e.what();
    }
    return contents;
}

// Reading never throws for a broken file. An unreadable file hides all user presets, while a bad
// entry is skipped alone, and the log numbers entries from 1.
std::vector<json> UserPresetFile::usable_entries() const {
    Contents contents = read();
    if (contents.unreadable) {
        log().warning("{} cannot be read ({}); user presets are hidden until it is repaired", path_.string(),
                      contents.parse_problem);
        return {};
    }
    std::vector<json> usable;
    for (std::size_t i = 0; i < contents.entries.size(); ++i) {
        if (auto problem = preset_entry_problem(contents.entries[i], fields_)) {
            log().warning("{}: entry {} skipped: {}", path_.string(), i + 1, *problem);
            continue;
        }
        usable.push_back(std::move(contents.entries[i]));
    }
    return usable;
}

// Changes are refused on an unreadable file, since rewriting it would replace its contents with a
// list holding only the new record.
json UserPresetFile::rewritable_entries() const {
    Contents contents = read();
    if (contents.unreadable)
        throw UserPresetFileUnreadable(fmt::format(
            "{} cannot be read ({}); repair or remove it before changing presets — it was left unchanged",
            path_.string(), contents.parse_problem));
    return std::move(contents.entries);
}

void UserPresetFile::write(const json& entries) const {
    // The list is written with a trailing newline, and the atomic write means a failed write
    // leaves the old file in place.
    std::string text = dump_pretty(entries);
    text += '\n';
    write_file_atomic(path_, text);
}

void UserPresetFile::upsert(const json& record) const {
    json entries = rewritable_entries();
    const std::string& id = record["id"].get_ref<const std::string&>();
    // Only valid entries can match the id, so broken entries stay in the file untouched. Only the
    // first match is replaced, and later duplicates remain.
    const auto same = std::find_if(entries.begin(), entries.end(), [&](const json& entry) {
        return !preset_entry_problem(entry, fields_) && entry["id"] == id;
    });
    if (same != entries.end())
        *same = record;
    else
        entries.push_back(record);
    write(entries);
}

bool UserPresetFile::remove(std::string_view id) const {
    json entries = rewritable_entries();
    json kept = json::array();
    bool removed = false;
    for (json& entry : entries) {
        // Every valid entry with the id is removed, while invalid entries are kept as they are.
        if (!preset_entry_problem(entry, fields_) && entry["id"] == id) {
            removed = true;
            continue;
        }
        kept.push_back(std::move(entry));
    }
    // The file is rewritten only when something was removed.
    if (removed) write(kept);
    return removed;
}

}  // namespace qv
