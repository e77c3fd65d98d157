// Environment look-ups and per-user folders.
#include "backend/util/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qv {

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::string env_or(const char* name, std::string_view fallback) {
    auto v = env_nonempty(name);
    return v ? *v : std::string(fallback);
}

std::filesystem::path home_dir() {
    if (auto h = env_nonempty("HOME")) return *h;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

std::filesystem::path expand_user(std::string_view path) {
    if (path == "~") return home_dir();
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return home_dir() / std::string(path.substr(2));
    return std::filesystem::path(std::string(path));
}

std::filesystem::path xdg_data_home() {
    if (auto x = env_nonempty("XDG_DATA_HOME")) return *x;
    return home_dir() / ".local" / "share";
}

std::filesystem::path app_support_dir() {
#ifdef __APPLE__
    return home_dir() / "Library" / "Application Support" / "quorvane";
#else
    return xdg_data_home() / "quorvane";
#endif
}

}  // namespace qv
