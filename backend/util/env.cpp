// Environment look-ups and per-user folders.
#include "backend/util/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace qv {
namespace {

std::shared_mutex& env_mutex() {
    static std::shared_mutex m;
    return m;
}

}  // namespace

std::optional<std::string> env_get(const char* name) {
    std::shared_lock lock(env_mutex());
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void set_env(const char* name, std::optional<std::string_view> value) {
    std::unique_lock lock(env_mutex());
    if (value) ::setenv(name, std::string(*value).c_str(), 1);
    else ::unsetenv(name);
}

std::optional<std::string> env_nonempty(const char* name) {
    auto v = env_get(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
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
