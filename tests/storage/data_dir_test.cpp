// Where the data folder is looked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "backend/storage/data_dir.hpp"
#include "backend/util/env.hpp"

namespace qv {
namespace {

// Sets (or, with nothing, unsets) an environment variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        old_ = qv::env_get(name);
        if (value)
            qv::set_env(name, value->c_str());
        else
            qv::set_env(name, std::nullopt);
    }
    ~EnvGuard() {
        if (old_)
            qv::set_env(name_, old_->c_str());
        else
            qv::set_env(name_, std::nullopt);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

#if !defined(__APPLE__) && !defined(_WIN32)
TEST(DataDir, FirstNonEmptySettingWins) {
    EnvGuard home("HOME", "/home/tester");
    EnvGuard xdg("XDG_DATA_HOME", std::nullopt);
    struct Case {
        std::optional<std::string> data_dir, icloud_dir, xdg_home;
        std::string expected;
    };
    const Case cases[] = {
        {"/srv/q", "/ignored", std::nullopt, "/srv/q"},
        {"", "/cloud/q", std::nullopt, "/cloud/q"},
        {std::nullopt, "~/cloud", std::nullopt, "/home/tester/cloud"},
        {"~", std::nullopt, std::nullopt, "/home/tester"},
        {"", "", std::nullopt, "/home/tester/.local/share/quorvane-system"},
        {std::nullopt, std::nullopt, "/xdg", "/xdg/quorvane-system"},
        {std::nullopt, std::nullopt, "", "/home/tester/.local/share/quorvane-system"},
    };
    for (const auto& c : cases) {
        EnvGuard a("QUORVANE_DATA_DIR", c.data_dir);
        EnvGuard b("QUORVANE_ICLOUD_DIR", c.icloud_dir);
        EnvGuard x("XDG_DATA_HOME", c.xdg_home);
        EXPECT_EQ(default_icloud_dir(), std::filesystem::path(c.expected)) << c.expected;
    }
}
#endif

}  // namespace
}  // namespace qv
