// Environment variables and the per-user folders derived from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Every read and change of the environment made through these helpers holds one lock. A change
// that adds a variable may move the process's variable table; a reader on another thread walking
// the old table would read freed memory.

// The variable's value when it is set (even when empty), else nothing.
std::optional<std::string> env_get(const char* name);

// Sets the variable, or unsets it when `value` is nothing.
void set_env(const char* name, std::optional<std::string_view> value);

// The variable's value when it is set and not empty, else nothing.
std::optional<std::string> env_nonempty(const char* name);

// The variable's value when set and not empty, else `fallback`.
std::string env_or(const char* name, std::string_view fallback);

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path home_dir();

// A leading "~" (alone or followed by "/") becomes the home folder; anything else is returned as is.
std::filesystem::path expand_user(std::string_view path);

// $XDG_DATA_HOME when set and not empty, else ~/.local/share.
std::filesystem::path xdg_data_home();

// The per-user application-support folder: ~/Library/Application Support/quorvane on macOS,
// <XDG data home>/quorvane elsewhere. Not created here.
std::filesystem::path app_support_dir();

}  // namespace qv
