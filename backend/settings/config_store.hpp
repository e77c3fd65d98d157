// Where the configuration comes from: the shipped defaults.yaml, the user's user_settings.yaml in the
// config folder of the data folder, their deep merge, validation into AppConfig, the optional
// Mistral seat, the process-wide cache, the onboarding test and the legacy-English migration.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "backend/settings/config_model.hpp"
#include "backend/storage/data_dir.hpp"

namespace qv {

using OptionalDataDir = std::optional<std::filesystem::path>;

// The config folder "config" inside the data folder (default: default_icloud_dir()). Not created.
std::filesystem::path config_dir(const OptionalDataDir& data_dir = std::nullopt);

// user_settings.yaml in the config folder.
std::filesystem::path user_settings_path(const OptionalDataDir& data_dir = std::nullopt);

// The shipped defaults file: defaults.yaml in the resource folder (resource_dir()), unless a test
// set another path.
std::filesystem::path defaults_path();

// Points the defaults at another file (tests); nothing restores the shipped one. Forgets the parsed
// defaults and empties the configuration cache.
void set_defaults_path(std::optional<std::filesystem::path> path);

// The parsed defaults mapping, read once per process and then shared. Throws ConfigError
// "defaults.yaml did not parse to a dict (got <kind>)", YamlError on a syntax error, or ConfigError
// when the file cannot be read; a failed read is retried on the next call.
std::shared_ptr<const json> load_defaults_dict();

// The user's override mapping, migrated (see migrate_legacy_english_panel); an empty mapping when
// there is no file or the document is empty. Throws ConfigError "<path> did not parse to a dict
// (got <kind>). The file is corrupted — restore from backup or re-run onboarding." when the document
// is not a mapping, YamlError with the parser's report on a syntax error.
json load_user_settings(const OptionalDataDir& data_dir = std::nullopt);

// Writes the mapping as the whole override file (block YAML, keys in the mapping's order) through
// user_settings.yaml.tmp and a rename; creates the config folder. Returns the path written.
// Throws ConfigError when the file cannot be written.
std::filesystem::path save_user_settings(const json& mapping, const OptionalDataDir& data_dir = std::nullopt);

// True exactly when user_settings.yaml does not exist.
bool onboarding_needed(const OptionalDataDir& data_dir = std::nullopt);

// `overlay` merged onto `base`: mappings under the same key merge recursively, anything else in the
// overlay (lists and nulls included) replaces the base value whole; keys only in `base` stay.
json deep_merge(const json& base, const json& overlay);

// The effective configuration for a given override mapping: the mapping merged onto the defaults,
// validated, then completed by the optional Mistral seat (appended from the defaults when no seat uses
// Mistral and a Mistral key is stored). Throws ConfigValidationError naming every failing field, or
// the errors of load_defaults_dict.
AppConfig build_effective_config(const json& user_mapping);

// build_effective_config of the stored override file, computed anew on every call.
AppConfig compute_effective_config(const OptionalDataDir& data_dir = std::nullopt);

// The cached effective configuration of the default data folder (computed on first use and after
// invalidate_cache). For an explicit data folder the settings file is read on every call and the
// configuration computed again whenever its text, or whether the optional seat's key is stored, has
// changed since the last call for that folder.
std::shared_ptr<const AppConfig> get_effective_config(const OptionalDataDir& data_dir = std::nullopt);

// Empties the configuration cache.
void invalidate_cache();

// Replaces untouched English seat and moderator texts of earlier releases in `user` by the German
// texts of `defaults`; texts the user edited stay. True when anything changed.
bool migrate_legacy_english_panel(json& user, const json& defaults);

}  // namespace qv
