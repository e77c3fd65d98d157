// Whole-file reads and crash-safe writes: a temporary file beside the target ("<name>.<pid>.tmp"),
// flushed to disk, then renamed over the target or, for files that must never be replaced, linked
// to a name that must not exist yet.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The whole regular file, or nothing when it (or a folder above it) does not exist. Throws
// StorageIOError on any other failure. Not for pipes or /proc files, whose reads may come up short
// before their end.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// The temporary name used while writing `target`: "<target>.<pid>.tmp".
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Creates the parent folders, writes `bytes` to the temporary file (created afresh with `mode`),
// fsyncs it and renames it over `target`. A crash leaves the old or the new file, never a partial
// one. Throws StorageIOError (the temporary file is removed).
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

// As write_file_atomic, but the target is claimed only when no file of that name exists: false,
// with nothing changed, when one does. The check and the claim are one step, so of two writers
// racing for one name exactly one wins, and a crash never leaves an empty or partial target.
// Throws StorageIOError.
bool create_file_exclusive(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

}  // namespace qv
