// Finding the resource folder from the running program's own file.
#include "backend/util/resources.hpp"

#include <system_error>

#include "backend/util/env.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The program folder and three parents cover <prefix>/bin and the deepest build-tree binaries
// (build/tests/<subsystem>/test_x) without wandering far enough to pick up an unrelated install.
constexpr int MAX_LEVELS_UP = 3;

fs::path own_program_file() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

}  // namespace

fs::path resource_dir_for(const fs::path& program) {
    const fs::path start = program.parent_path();
    fs::path folder = start;
    for (int level = 0; level <= MAX_LEVELS_UP && !folder.empty(); ++level) {
        const fs::path candidate = folder / RESOURCE_SUBDIR;
        std::error_code ec;
        if (fs::is_regular_file(candidate / RESOURCE_MARKER, ec)) return candidate;
        if (!folder.has_relative_path()) break;  // the file-system root has no parent to try
        folder = folder.parent_path();
    }
    return (start / ".." / RESOURCE_SUBDIR).lexically_normal();
}

fs::path resource_dir() {
    if (auto configured = env_nonempty(RESOURCE_DIR_ENV)) return expand_user(*configured);
    static const fs::path found = resource_dir_for(own_program_file());
    return found;
}

}  // namespace qv
