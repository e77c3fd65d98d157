// Where the program's read-only data files are (the shipped settings defaults, the token counter's
// rank table, the built front end): in a folder found from the program's own location, so a build
// tree or an installed prefix keeps working wherever it is moved.
#pragma once

#include <filesystem>

namespace qv {

// The resource folder below a prefix (or a build tree): <prefix>/share/quorvane.
inline constexpr const char* RESOURCE_SUBDIR = "share/quorvane";

// Names a folder to use instead of the one found beside the program.
inline constexpr const char* RESOURCE_DIR_ENV = "QUORVANE_RESOURCE_DIR";

// A file every complete resource folder holds; its presence marks the folder as the right one.
inline constexpr const char* RESOURCE_MARKER = "defaults.yaml";

// The folder of the program's data files: $QUORVANE_RESOURCE_DIR when set and not empty; else the
// first share/quorvane holding defaults.yaml in the folder of the running program or one of its
// three parents. An installed program (<prefix>/bin/quorvane) so finds <prefix>/share/quorvane; the
// server, test and benchmark binaries of a build tree (build/quorvane, build/tests/x/test_x) find the
// copy the build keeps in build/share/quorvane. When nothing is found, <program folder>/../share/quorvane,
// so that a missing file is reported where it was expected. The search runs once per process. Never
// throws.
std::filesystem::path resource_dir();

// The folder `program` would find its resources in, by the rule above without the variable.
std::filesystem::path resource_dir_for(const std::filesystem::path& program);

}  // namespace qv
