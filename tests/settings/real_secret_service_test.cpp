// The secret store against a real Secret Service (a headless gnome-keyring). Runs only under
// scripts/with-secret-service.sh, which ctest uses for the "settings.real_secret_service" entry;
// elsewhere it is skipped so a developer's own keyring is never touched.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "backend/settings/secret_store.hpp"
#include "tests/settings/support.hpp"

namespace qv {
namespace {

// What the standard command-line client reads from the Secret Service for a slot.
std::string lookup_with_secret_tool(const std::string& account) {
    std::string cmd = "secret-tool lookup service " + std::string(KEYCHAIN_SERVICE) + " account " + account +
                      " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

class RealSecretService : public test::SettingsTest {
protected:
    void SetUp() override {
        if (std::getenv("QUORVANE_SECRET_SERVICE_TEST") == nullptr)
            GTEST_SKIP() << "needs the headless keyring of scripts/with-secret-service.sh";
        test::SettingsTest::SetUp();
        keychain_env_.emplace("QUORVANE_KEYCHAIN", std::nullopt);
        use_keychain(nullptr);  // the process default: libsecret
    }
    std::optional<test::ScopedEnv> keychain_env_;
};

TEST_F(RealSecretService, KeysLiveInTheKeyringAndNeverInTheFile) {
    set_key("openai", "sk-real-keyring-123");
    EXPECT_EQ(get_key("openai"), "sk-real-keyring-123");
    EXPECT_EQ(lookup_with_secret_tool("openai"), "sk-real-keyring-123");
    EXPECT_FALSE(std::filesystem::exists(config_path(".env.keys")));

    // The keyring wins over the file and the environment.
    test::write_file(config_path(".env.keys"), "OPENAI_API_KEY=from-file\n");
    test::ScopedEnv env("OPENAI_API_KEY", "from-env");
    EXPECT_EQ(get_key("openai"), "sk-real-keyring-123");

    EXPECT_TRUE(delete_key("openai"));
    EXPECT_EQ(lookup_with_secret_tool("openai"), "");
    // The file entry was removed with the keychain item; the environment is never touched.
    EXPECT_EQ(get_key("openai"), "from-env");
}

TEST_F(RealSecretService, AnEmptyKeyringItemCountsAsAbsent) {
    system_keychain()->set("mistral", "");
    test::write_file(config_path(".env.keys"), "MISTRAL_API_KEY=from-file\n");
    EXPECT_EQ(get_key("mistral"), "from-file");
    system_keychain()->remove("mistral");
}

}  // namespace
}  // namespace qv
