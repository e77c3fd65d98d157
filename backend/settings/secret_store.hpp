// The one home of API keys and notification credentials: the system keychain when it answers, else
// the owner-only file config/.env.keys in the data folder, and finally the process environment.
// No key value ever reaches a log line, an error message or any other file.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/util/errors.hpp"

namespace qv {

// A store operation failed for a reason outside the caller's control (the key file could not be
// written, for example). The message names the slot or the file, never the key.
QV_DEFINE_ERROR(KeychainError, Error);

// The caller passed an unknown slot id or an unusable key value.
QV_DEFINE_ERROR(SecretArgumentError, Error);

// The nine slot ids, sorted.
inline constexpr std::array<std::string_view, 9> SUPPORTED_PROVIDERS{
    "anthropic", "brave", "google", "mistral", "openai", "pushover_token", "pushover_user", "tavily", "voyage"};

// The environment variable of a slot (also its name in the key file), e.g. "OPENAI_API_KEY".
// Throws SecretArgumentError for an unknown slot.
std::string_view key_env_var(std::string_view slot);

// The key, first source that holds one: the keychain item (when not empty), the key file entry
// (whatever its value), the environment variable (even when set to the empty text). The keychain
// item is read once per slot and kept until set_key or delete_key changes the slot (or the keychain
// is replaced); the file and the environment are read on every call. Blocks while the keychain
// answers: code on the event loop uses get_key_async (secret_store_async.hpp).
// Throws SecretArgumentError for an unknown slot; keychain and file trouble only skip that source.
std::optional<std::string> get_key(std::string_view slot);

// Whether get_key(slot) would have to ask the keychain now (the probe is still to be made, or the
// slot's item was not read yet).
bool keychain_read_pending(std::string_view slot);

// Stores the trimmed key in the keychain, or in the key file when the keychain is unavailable or
// refuses the write. Throws SecretArgumentError for an unknown slot, a blank value or a value holding
// control characters; KeychainError when the key file cannot be written.
void set_key(std::string_view slot, std::string_view value);

// Removes the key from the keychain and the key file (never from the environment). True when either
// held it. Throws SecretArgumentError for an unknown slot; KeychainError when the file cannot be rewritten.
bool delete_key(std::string_view slot);

// Whether get_key gives a value. Throws SecretArgumentError for an unknown slot.
bool key_is_set(std::string_view slot);

// Every slot id, alphabetically, to key_is_set.
std::map<std::string, bool> all_keys_status();

// The key file: config/.env.keys in the data folder as default_icloud_dir() resolves it.
std::filesystem::path env_keys_path();

// Forgets whether the keychain answered, and every item read from it, so the next operation probes
// again (tests; the decision is otherwise made once per process).
void reset_keychain_probe();

}  // namespace qv
