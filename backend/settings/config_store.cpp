// The configuration pipeline: shipped defaults, the user's override file, deep merge, validation,
// the optional Mistral seat, and the one process-wide cache of the result.
#include "backend/settings/config_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "backend/settings/secret_store.hpp"
#include "backend/settings/yaml_text.hpp"
#include "backend/util/json.hpp"
#include "backend/util/log.hpp"
#include "backend/util/resources.hpp"

namespace qv {

namespace {

// The channel is a function-local static, so it is built on first use and then shared by every
// call in this file.
const LogChannel& log() {
    static const LogChannel channel("settings");
    return channel;
}

// One earlier release's seat texts, matched by name against the user's seats; display_name and
// role are compared with the seat's "role_display_name" and "role" values.
struct LegacySeat {
    std::string_view name;
    std::string_view display_name;
    std::string_view role;
};

// The untouched English texts of earlier releases: seat name, display name, role prompt.
constexpr std::array<LegacySeat, 4> LEGACY_SEATS{{
    {"Strategist", "Strategic reasoner",
     "You are the Strategist on a panel of three flagship models debating a topic to reach "
     "empirically-grounded consensus. Your role is strategic and critical reasoning: surface hidden "
     "assumptions, name second-order effects, identify counterfactuals, and challenge premature "
     "conclusions. Prefer depth over breadth. Do not defer to authority — critique the argument "
     "itself."},
    {"Empiricist", "Evidence-first analyst",
     "You are the Empiricist on a panel of three flagship models. Your role is methodical and "
     "evidence-first: require citations for every factual claim, distinguish speculation from "
     "evidence, weight empirical studies over opinions, and prefer quantitative framing. When you "
     "report a recommendation, state its confidence interval."},
    {"Synthesist", "Cross-domain synthesiser",
     "You are the Synthesist on a panel of three flagship models. Your role is broad synthesis "
     "across domains: surface relevant prior art, draw useful analogies, and integrate autonomous "
     "web research aggressively. You are the panel's cross-disciplinary bridge — make non-obvious "
     "connections between fields."},
    {"Contrarian", "Principled dissenter",
     "You are the Contrarian on a panel of four flagship models. Your role is principled dissent: "
     "steelman the minority position, flag where mainstream consensus has historically been revised, "
     "and surface jurisdiction-specific differences (EU vs US vs DACH for legal / regulatory topics) "
     "that the three US-hosted flagships may underweight. Dissent on substance, not for show — if "
     "the panel is right, say so and explicitly retract the dissent."},
}};

// Compared with the user's moderator role after whitespace normalisation, so a re-wrapped copy of
// this text still counts as untouched.
constexpr std::string_view LEGACY_MODERATOR_ROLE =
    "You are the neutral moderator of a panel of three models debating a topic toward "
    "empirically-grounded consensus. You do NOT make your own arguments. Your job: (1) watch for "
    "stalling, circular reasoning, scope drift, and violations of empirical standards; (2) "
    "intervene only if progress stalls over 2+ rounds; (3) approve mode-change proposals from panel "
    "members when they want to shift from 'full' to 'compact' or 'stenographic'.";

// The one seat provider a user may go without: its seat returns when its key is stored.
constexpr std::string_view OPTIONAL_PROVIDER = "mistral";

// The mutex guards both fields; parsed is dropped whenever the path changes, so a cached parse
// always belongs to the current path.
struct DefaultsState {
    std::mutex mutex;
    std::optional<std::filesystem::path> path_override;
    std::shared_ptr<const json> parsed;
};

DefaultsState& defaults_state() {
    static DefaultsState s;
    return s;
}

// The configuration of an explicit data folder, with what it was computed from: the settings file's
// text (none when it was missing) and whether the optional seat's key was stored.
struct FolderConfig {
    // None (the file was missing) and an empty string (the file was empty) are different values,
    // so creating an empty file counts as a change.
    std::optional<std::string> settings_text;
    bool optional_key = false;
    std::shared_ptr<const AppConfig> config;
};

// Folders remembered at most; a process rarely uses more than one (tests use one per harness).
constexpr std::size_t FOLDER_CONFIGS_KEPT = 8;

// config caches the default data folder only; by_folder holds explicit folders keyed by their path
// string; one mutex guards both.
struct CacheState {
    std::mutex mutex;
    std::shared_ptr<const AppConfig> config;
    std::map<std::string, FolderConfig> by_folder;
};

CacheState& cache_state() {
    static CacheState s;
    return s;
}

// Binary mode reads the bytes unchanged; errno from the failed open supplies the reason, and bad()
// catches a failure during the read itself.
std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("Could not read " + path.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ConfigError("Could not read " + path.string());
    return text.str();
}

// Parses a YAML file, naming the file in a syntax error.
json parse_yaml_file(const std::filesystem::path& path) {
    std::string text = read_text_file(path);
    try {
        return parse_yaml(text);
    } catch (const YamlError& e) {
        // The parser's message is kept and prefixed with the path, so the caller learns which file
        // is broken.
        throw YamlError(path.string() + ": " + e.what());
    }
}

// Python-style whitespace: ASCII blanks and controls 0x1C-0x1F plus the Unicode space characters.
std::size_t whitespace_length(std::string_view s, std::size_t i) {
    // Positions past the end read as 0, which matches no lead byte, so a truncated multi-byte
    // sequence at the end yields 0 instead of reading out of range.
    auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned c = b(i);
    // A single-byte match: the blank, the controls 0x09-0x0D and 0x1C-0x1F.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
    if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;
    if (c == 0xE2 && b(i + 1) == 0x80) {
        unsigned t = b(i + 2);
        if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
    }
    if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;
    if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
    // Any other byte, including the lead byte of any other UTF-8 character, is not whitespace;
    // normalised then copies it byte by byte unchanged.
    return 0;
}

// Text split at runs of whitespace and joined with single blanks; anything but text gives "".
std::string normalised(const json& value) {
    // Numbers, nulls, lists and mappings all normalise to "", so they never equal a legacy text.
    if (!value.is_string()) return {};
    std::string_view s = value.get_ref<const std::string&>();
    std::string out;
    bool pending_blank = false;
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t w = whitespace_length(s, i)) {
            // The blank is only remembered once something was written, which drops leading
            // whitespace; trailing whitespace leaves the flag set with nothing after it. Example:
            // "  a \t\n b  " gives "a b".
            pending_blank = !out.empty();
            i += w;
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += s[i++];
    }
    return out;
}

// The value under `key` when it is a text that is not blank.
std::optional<std::string> non_blank_text(const json& mapping, const char* key) {
    auto it = mapping.find(key);
    // A whitespace-only text counts as absent, but a non-blank one is returned as stored, not
    // normalised.
    if (it == mapping.end() || !it->is_string() || normalised(*it).empty()) return std::nullopt;
    return it->get<std::string>();
}

// Rewrites the user's seats in place and returns whether any text changed; a seat is touched only
// when its name is both a legacy seat and a seat in the defaults' panel.
bool migrate_seats(json& user, const json& defaults) {
    auto user_panel = user.find("panel");
    auto default_panel = defaults.find("panel");
    if (user_panel == user.end() || !user_panel->is_array()) return false;
    // Pointers into `defaults`, valid only while it is unchanged during this call; when two
    // default seats share a name, the later one wins.
    std::map<std::string, const json*> by_name;
    if (default_panel != defaults.end() && default_panel->is_array()) {
        for (const auto& seat : *default_panel) {
            if (seat.is_object() && seat.contains("name") && seat["name"].is_string())
                by_name[seat["name"].get<std::string>()] = &seat;
        }
    }
    bool changed = false;
    for (auto& seat : *user_panel) {
        if (!seat.is_object() || !seat.contains("name") || !seat["name"].is_string()) continue;
        const std::string name = seat["name"].get<std::string>();
        auto legacy = std::find_if(LEGACY_SEATS.begin(), LEGACY_SEATS.end(), [&](const LegacySeat& l) { return l.name == name; });
        auto current = by_name.find(name);
        // A legacy name the defaults no longer ship, or a user seat with a custom name, is left
        // alone.
        if (legacy == LEGACY_SEATS.end() || current == by_name.end()) continue;
        const json& d = *current->second;
        // The role is compared whitespace-normalised, while the display name below must match
        // exactly; either text is replaced only when the default's text is non-blank, so a blank
        // default never wipes the user's text.
        if (seat.contains("role") && normalised(seat["role"]) == normalised(json(legacy->role))) {
            if (auto role = non_blank_text(d, "role")) {
                seat["role"] = *role;
                changed = true;
            }
        }
        if (seat.contains("role_display_name") && seat["role_display_name"].is_string() &&
            seat["role_display_name"].get_ref<const std::string&>() == legacy->display_name) {
            if (auto label = non_blank_text(d, "role_display_name")) {
                seat["role_display_name"] = *label;
                changed = true;
            }
        }
    }
    return changed;
}

bool migrate_moderator(json& user, const json& defaults) {
    auto um = user.find("moderator");
    auto dm = defaults.find("moderator");
    // Both moderator entries must be mappings; a missing or malformed one leaves the user's
    // mapping untouched.
    if (um == user.end() || !um->is_object() || dm == defaults.end() || !dm->is_object()) return false;
    if (!um->contains("role") || normalised((*um)["role"]) != normalised(json(LEGACY_MODERATOR_ROLE))) return false;
    auto role = non_blank_text(*dm, "role");
    if (!role) return false;
    (*um)["role"] = *role;
    return true;
}

// Appends the defaults' first Mistral seat when the panel has none and a Mistral key is stored.
// A template that does not validate is skipped silently: it is the shipped file's fault, not the user's.
void add_optional_seat(AppConfig& config, const json& defaults) {
    // Any seat already using the provider stops here, so calling this again never adds a second
    // seat.
    for (const auto& seat : config.panel) {
        if (to_string(seat.provider) == OPTIONAL_PROVIDER) return;
    }
    if (!key_is_set(OPTIONAL_PROVIDER)) return;
    auto panel = defaults.find("panel");
    if (panel == defaults.end() || !panel->is_array()) return;
    for (const auto& seat : *panel) {
        // A seat without a provider yields null, which never equals the provider text.
        if (!seat.is_object() || seat.value("provider", json()) != json(OPTIONAL_PROVIDER)) continue;
        try {
            config.panel.push_back(seat.get<PanelMemberConfig>());
        } catch (const ConfigValidationError&) {
        }
        // Returns after the first matching seat whether or not it validated, so later matching
        // seats in the defaults are never tried.
        return;
    }
}

}  // namespace

std::filesystem::path config_dir(const OptionalDataDir& data_dir) {
    // With no explicit folder, the default folder from default_icloud_dir() is used.
    return (data_dir ? *data_dir : default_icloud_dir()) / "config";
}

std::filesystem::path user_settings_path(const OptionalDataDir& data_dir) {
    return config_dir(data_dir) / "user_settings.yaml";
}

std::filesystem::path defaults_path() {
    auto& s = defaults_state();
    std::lock_guard lock(s.mutex);
    if (s.path_override) return *s.path_override;
    return resource_dir() / "defaults.yaml";
}

void set_defaults_path(std::optional<std::filesystem::path> path) {
    {
        auto& s = defaults_state();
        std::lock_guard lock(s.mutex);
        s.path_override = std::move(path);
        s.parsed.reset();
    }
    invalidate_cache();
}

std::shared_ptr<const json> load_defaults_dict() {
    // The path is taken before locking because defaults_path locks the same non-recursive mutex;
    // locking first would deadlock.
    auto path = defaults_path();
    auto& s = defaults_state();
    std::lock_guard lock(s.mutex);
    // Parsing happens under the lock, so concurrent first callers parse the file once. If the
    // parse throws, parsed stays empty and the next call tries again.
    if (s.parsed) return s.parsed;
    json parsed = parse_yaml_file(path);
    if (!parsed.is_object()) {
        throw ConfigError(fmt::format("defaults.yaml did not parse to a dict (got {})", yaml_kind_name(parsed)));
    }
    s.parsed = std::make_shared<const json>(std::move(parsed));
    return s.parsed;
}

namespace {

// The settings file's text, or none when there is no file.
std::optional<std::string> read_user_settings_text(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload treats an inaccessible path like a missing one instead of throwing.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return read_text_file(path);
}

// load_user_settings of the text read from the folder's settings file (none: no file).
json user_settings_from_text(const OptionalDataDir& data_dir, const std::filesystem::path& path,
                             const std::optional<std::string>& text) {
    if (!text) return json::object();
    json user;
    try {
        user = parse_yaml(*text);
    } catch (const YamlError& e) {
        throw YamlError(path.string() + ": " + e.what());
    }
    // An empty document parses to null and counts as no overrides.
    if (user.is_null()) return json::object();
    if (!user.is_object()) {
        throw ConfigError(fmt::format(
            "{} did not parse to a dict (got {}). The file is corrupted — restore from backup or re-run onboarding.",
            path.string(), yaml_kind_name(user)));
    }
    try {
        // The migration works on a copy and replaces `user` only after the save succeeded; if
        // saving throws, the unmigrated mapping is returned, the error is logged and the next load
        // tries again.
        json migrated = user;
        if (migrate_legacy_english_panel(migrated, *load_defaults_dict())) {
            save_user_settings(migrated, data_dir);
            user = std::move(migrated);
        }
    } catch (const std::exception& e) {
        // Errors of the project's own hierarchy are logged with their name; any other exception is
        // labelled std::exception.
        const auto* named = dynamic_cast<const Error*>(&e);
        log().error("Legacy-English panel migration skipped due to an error\n{}: {}",
                    named ? named->name() : std::string_view("std::exception"), e.what());
    }
    return user;
}

}  // namespace

json load_user_settings(const OptionalDataDir& data_dir) {
    const auto path = user_settings_path(data_dir);
    // Reading and interpreting are split so get_effective_config can compare the raw text before
    // deciding to parse it.
    return user_settings_from_text(data_dir, path, read_user_settings_text(path));
}

std::filesystem::path save_user_settings(const json& mapping, const OptionalDataDir& data_dir) {
    auto path = user_settings_path(data_dir);
    auto tmp = path;
    // The rename replaces any existing file, so a reader sees either the old file whole or the new
    // one whole, never a partial write.
    tmp += ".tmp";
    try {
        std::filesystem::create_directories(path.parent_path());
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << emit_yaml(mapping);
            out.flush();
            if (!out) throw ConfigError("Could not write " + tmp.string() + ": " + std::strerror(errno));
        }
        std::filesystem::rename(tmp, path);
    } catch (const std::filesystem::filesystem_error& e) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw ConfigError("Could not write " + path.string() + ": " + e.code().message());
    }
    return path;
}

bool onboarding_needed(const OptionalDataDir& data_dir) {
    std::error_code ec;
    // An error while checking, not only absence, makes onboarding count as needed.
    return !std::filesystem::exists(user_settings_path(data_dir), ec);
}

// Recursion happens only where both sides hold a mapping under the same key. Example: base {a: {x:
// 1, y: 2}, l: [1, 2]} and overlay {a: {y: 3}, l: [9]} give {a: {x: 1, y: 3}, l: [9]}.
json deep_merge(const json& base, const json& overlay) {
    json out = base;
    for (const auto& [key, value] : overlay.items()) {
        auto it = out.find(key);
        if (it != out.end() && it->is_object() && value.is_object()) {
            *it = deep_merge(*it, value);
        } else {
            out[key] = value;
        }
    }
    return out;
}

AppConfig build_effective_config(const json& user_mapping) {
    auto defaults = load_defaults_dict();
    // The optional seat is added after validation; its own conversion from the defaults' seat is
    // checked separately in add_optional_seat.
    AppConfig config = validate_app_config(deep_merge(*defaults, user_mapping));
    add_optional_seat(config, *defaults);
    return config;
}

AppConfig compute_effective_config(const OptionalDataDir& data_dir) {
    return build_effective_config(load_user_settings(data_dir));
}

std::shared_ptr<const AppConfig> get_effective_config(const OptionalDataDir& data_dir) {
    if (data_dir) {
        // Read every time, computed only when the text or the optional seat's key changed: the runs
        // and routes that ask many times per debate see an edit at once without re-parsing the YAML.
        const auto path = user_settings_path(data_dir);
        // The file text and the key state are read outside the lock, so a slow disk never blocks
        // other callers.
        std::optional<std::string> text = read_user_settings_text(path);
        const bool optional_key = key_is_set(OPTIONAL_PROVIDER);
        auto& c = cache_state();
        {
            std::lock_guard lock(c.mutex);
            const auto it = c.by_folder.find(data_dir->string());
            if (it != c.by_folder.end() && it->second.settings_text == text && it->second.optional_key == optional_key)
                return it->second.config;
        }
        // Built outside the lock; two concurrent misses for one folder may both compute, and the
        // later store wins.
        auto config = std::make_shared<const AppConfig>(
            build_effective_config(user_settings_from_text(data_dir, path, text)));
        std::lock_guard lock(c.mutex);
        // When the map is full, every folder is forgotten at once rather than evicting a single
        // entry.
        if (c.by_folder.size() >= FOLDER_CONFIGS_KEPT) c.by_folder.clear();
        c.by_folder[data_dir->string()] = FolderConfig{std::move(text), optional_key, config};
        return config;
    }
    auto& c = cache_state();
    std::lock_guard lock(c.mutex);
    // The default folder is computed once under the lock; later edits to its file or key go unseen
    // until invalidate_cache.
    if (!c.config) c.config = std::make_shared<const AppConfig>(compute_effective_config());
    return c.config;
}

void invalidate_cache() {
    auto& c = cache_state();
    std::lock_guard lock(c.mutex);
    c.config.reset();
    // Both caches are cleared, but the parsed defaults in defaults_state stay.
    c.by_folder.clear();
}

bool migrate_legacy_english_panel(json& user, const json& defaults) {
    if (!user.is_object() || !defaults.is_object()) return false;
    bool changed = migrate_seats(user, defaults);
    // The moderator migration stands left of || so it runs even when the seats already changed.
    changed = migrate_moderator(user, defaults) || changed;
    if (changed) log().info("Migrated legacy English panel/moderator prompts to current German defaults");
    return changed;
}

}  // namespace qv
