// Data folder resolution.
#include "backend/storage/data_dir.hpp"

#include "backend/util/env.hpp"

namespace qv {

std::filesystem::path default_icloud_dir() {
    if (auto d = env_nonempty("QUORVANE_DATA_DIR")) return expand_user(*d);
    if (auto d = env_nonempty("QUORVANE_ICLOUD_DIR")) return expand_user(*d);
#if defined(__APPLE__)
    return home_dir() / "Library" / "Mobile Documents" / "com~apple~CloudDocs" / "quorvane-system";
#elif defined(_WIN32)
    if (auto a = env_nonempty("APPDATA")) return std::filesystem::path(*a) / "quorvane-system";
    return home_dir() / "AppData" / "Roaming" / "quorvane-system";
#else
    return xdg_data_home() / "quorvane-system";
#endif
}

}  // namespace qv
