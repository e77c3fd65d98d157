// The secret store: keychain first, the owner-only key file where no keychain answers, then the
// environment; the slot and value checks; and no key ever in a log line or an error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "backend/settings/secret_store.hpp"
#include "backend/util/log.hpp"
#include "tests/settings/support.hpp"

namespace qv {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::write_file;

constexpr const char* HEADER =
    "# Quorvane — API keys (auto-generated, chmod 600)\n"
    "# On macOS these are stored in Keychain instead of this file.\n"
    "\n";

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class SecretStoreTest : public test::SettingsTest {
protected:
    std::filesystem::path key_file() const { return config_path(".env.keys"); }
};

TEST_F(SecretStoreTest, KeychainHoldsTheKeyAndNoFileIsWritten) {
    set_key("openai", "  sk-openai-1  ");
    EXPECT_EQ(get_key("openai"), "sk-openai-1");
    EXPECT_EQ(keychain_->get("openai"), "sk-openai-1");
    EXPECT_FALSE(std::filesystem::exists(key_file()));
    auto status = all_keys_status();
    ASSERT_EQ(status.size(), 9u);
    EXPECT_EQ(status.begin()->first, "anthropic");
    EXPECT_TRUE(status["openai"]);
    EXPECT_FALSE(status["anthropic"]);
    EXPECT_TRUE(delete_key("openai"));
    EXPECT_FALSE(key_is_set("openai"));
    EXPECT_FALSE(delete_key("openai"));
}

TEST_F(SecretStoreTest, WithoutKeychainTheFileHasTheExactFormatAndMode0600) {
    use_keychain(make_unavailable_keychain());
    mode_t old_mask = ::umask(0);  // even a permissive umask never exposes the file
    set_key("tavily", "tvly-1");
    EXPECT_EQ(read_file(key_file()), std::string(HEADER) + "TAVILY_API_KEY=tvly-1\n");
    EXPECT_EQ(mode_of(key_file()), 0600u);
    set_key("brave", " brv=2 ");
    ::umask(old_mask);
    EXPECT_EQ(read_file(key_file()), std::string(HEADER) + "BRAVE_API_KEY=brv=2\nTAVILY_API_KEY=tvly-1\n");
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(get_key("brave"), "brv=2");
    // Only the key file is left in the folder: no temporary file lingers.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_file().parent_path()), {}), 1);
}

TEST_F(SecretStoreTest, AWiderExistingFileIsReplacedByAnOwnerOnlyOne) {
    use_keychain(make_unavailable_keychain());
    write_file(key_file(), "# mine\nOTHER_VAR = kept \nBRAVE_API_KEY=old\n");
    ::chmod(key_file().c_str(), 0644);
    struct stat before {};
    ::stat(key_file().c_str(), &before);
    set_key("brave", "new");
    struct stat after {};
    ::stat(key_file().c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place, not the old one rewritten
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(read_file(key_file()), std::string(HEADER) + "BRAVE_API_KEY=new\nOTHER_VAR=kept\n");
}

TEST_F(SecretStoreTest, DeletingRewritesWithoutCommentsAndRemovesAnEmptyFile) {
    use_keychain(make_unavailable_keychain());
    set_key("tavily", "t");
    set_key("brave", "b");
    EXPECT_TRUE(delete_key("tavily"));
    EXPECT_EQ(read_file(key_file()), "BRAVE_API_KEY=b\n");
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_FALSE(delete_key("tavily"));
    EXPECT_TRUE(delete_key("brave"));
    EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(SecretStoreTest, SourcesAreAskedInOrder) {
    struct Case {
        std::optional<std::string> keychain, file, env;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"kc", "file", "env", "kc"},
        {"", "file", "env", "file"},        // an empty keychain item counts as absent
        {std::nullopt, "", "env", ""},       // a file entry wins whatever its value
        {std::nullopt, std::nullopt, "env", "env"},
        {std::nullopt, std::nullopt, "", ""},  // an empty variable is still a key
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        use_keychain(make_memory_keychain());
        std::filesystem::remove(key_file());
        if (c.keychain) keychain_->set("google", *c.keychain);
        if (c.file) write_file(key_file(), "GOOGLE_API_KEY=" + *c.file + "\n");
        ScopedEnv env("GOOGLE_API_KEY", c.env);
        EXPECT_EQ(get_key("google"), c.expected);
        EXPECT_EQ(key_is_set("google"), c.expected.has_value());
    }
}

TEST_F(SecretStoreTest, DeleteNeverTouchesTheEnvironment) {
    ScopedEnv env("VOYAGE_API_KEY", "pa-env");
    EXPECT_FALSE(delete_key("voyage"));
    EXPECT_EQ(get_key("voyage"), "pa-env");
    set_key("voyage", "pa-stored");
    EXPECT_TRUE(delete_key("voyage"));
    EXPECT_EQ(get_key("voyage"), "pa-env");
}

TEST_F(SecretStoreTest, KeychainWriteFailureFallsBackToTheFile) {
    class ReadOnlyKeychain final : public Keychain {
    public:
        std::optional<std::string> get(std::string_view) override { return std::nullopt; }
        void set(std::string_view, std::string_view) override { throw KeychainUnavailable("locked"); }
        bool remove(std::string_view) override { return false; }
    };
    use_keychain(std::make_shared<ReadOnlyKeychain>());
    set_key("pushover_user", "u123");
    EXPECT_EQ(read_file(key_file()), std::string(HEADER) + "PUSHOVER_USER=u123\n");
    EXPECT_EQ(get_key("pushover_user"), "u123");
}

TEST_F(SecretStoreTest, ProbeIsDecidedOncePerProcess) {
    use_keychain(make_unavailable_keychain());
    EXPECT_FALSE(key_is_set("anthropic"));
    // A keychain that starts answering later is not consulted until the probe is reset.
    auto late = make_memory_keychain();
    late->set("anthropic", "sk-late");
    set_system_keychain(late);
    EXPECT_FALSE(key_is_set("anthropic"));
    reset_keychain_probe();
    EXPECT_EQ(get_key("anthropic"), "sk-late");
}

// A memory keychain that counts the reads of each account (the probe's included).
class CountingKeychain final : public Keychain {
public:
    std::optional<std::string> get(std::string_view account) override {
        ++reads[std::string(account)];
        return inner_->get(account);
    }
    void set(std::string_view account, std::string_view secret) override { inner_->set(account, secret); }
    bool remove(std::string_view account) override { return inner_->remove(account); }

    std::map<std::string, int> reads;

private:
    std::shared_ptr<Keychain> inner_ = make_memory_keychain();
};

TEST_F(SecretStoreTest, KeychainItemsAreReadOnceUntilTheStoreChangesThem) {
    auto counting = std::make_shared<CountingKeychain>();
    use_keychain(counting);
    counting->set("openai", "sk-1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get_key("openai"), "sk-1");
    // A slot without an item is remembered as empty too: the file and environment are still read.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get_key("brave"), std::nullopt);
    ScopedEnv env("BRAVE_API_KEY", "from-env");
    EXPECT_EQ(get_key("brave"), "from-env");
    EXPECT_EQ(counting->reads["openai"], 1);
    EXPECT_EQ(counting->reads["brave"], 1);
    EXPECT_FALSE(keychain_read_pending("openai"));
    EXPECT_TRUE(keychain_read_pending("google"));

    set_key("openai", "sk-2");
    EXPECT_EQ(get_key("openai"), "sk-2");
    set_key("brave", "brv-stored");
    EXPECT_EQ(get_key("brave"), "brv-stored");
    EXPECT_TRUE(delete_key("openai"));
    EXPECT_EQ(get_key("openai"), std::nullopt);

    // Another keychain in place: nothing read from the old one is served.
    auto other = std::make_shared<CountingKeychain>();
    other->set("openai", "sk-other");
    set_system_keychain(other);
    EXPECT_EQ(get_key("openai"), "sk-other");
    EXPECT_EQ(other->reads["openai"], 1);
}

TEST_F(SecretStoreTest, AFailedKeychainReadIsTriedAgain) {
    class FlakyKeychain final : public Keychain {
    public:
        std::optional<std::string> get(std::string_view account) override {
            if (account == "openai" && failures-- > 0) throw KeychainUnavailable("locked");
            return account == "openai" ? std::optional<std::string>("sk-1") : std::nullopt;
        }
        void set(std::string_view, std::string_view) override {}
        bool remove(std::string_view) override { return false; }
        int failures = 1;
    };
    use_keychain(std::make_shared<FlakyKeychain>());
    EXPECT_EQ(get_key("openai"), std::nullopt);
    EXPECT_EQ(get_key("openai"), "sk-1");
}

TEST_F(SecretStoreTest, UnknownSlotsAndEmptyValuesAreRefused) {
    const std::string unknown =
        "Unknown provider 'cohere'. Supported: ['anthropic', 'brave', 'google', 'mistral', 'openai', "
        "'pushover_token', 'pushover_user', 'tavily', 'voyage']";
    auto message_of = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const SecretArgumentError& e) {
            return e.what();
        }
        return "(no error)";
    };
    EXPECT_EQ(message_of([] { get_key("cohere"); }), unknown);
    EXPECT_EQ(message_of([] { set_key("cohere", "x"); }), unknown);
    EXPECT_EQ(message_of([] { delete_key("cohere"); }), unknown);
    EXPECT_EQ(message_of([] { key_is_set("cohere"); }), unknown);
    EXPECT_EQ(message_of([] { set_key("openai", ""); }), "Refusing to store an empty key");
    EXPECT_EQ(message_of([] { set_key("openai", " \t\n "); }), "Refusing to store an empty key");
    EXPECT_EQ(message_of([] { set_key("openai", "sk-1\nANTHROPIC_API_KEY=x"); }),
              "Refusing to store a key containing control characters");
    EXPECT_FALSE(key_is_set("openai"));
    EXPECT_EQ(key_env_var("pushover_token"), "PUSHOVER_TOKEN");
}

// A keychain whose failures echo the secret they were given, as a careless back end might.
class EchoingKeychain final : public Keychain {
public:
    std::optional<std::string> get(std::string_view) override { return std::nullopt; }
    void set(std::string_view account, std::string_view secret) override {
        throw KeychainUnavailable("cannot store " + std::string(secret) + " for " + std::string(account));
    }
    bool remove(std::string_view) override { return false; }
};

TEST_F(SecretStoreTest, NoKeyValueInAnyLogLineOrError) {
    const std::string secret = "sk-CANARY-7f3a9e2b41d6";
    const auto log_file = data_dir() / "logs" / "test.log";
    ASSERT_TRUE(configure_logging(LogLevel::debug, log_file));

    std::vector<std::string> errors;
    auto collect = [&](auto&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            errors.push_back(e.what());
        }
    };

    use_keychain(std::make_shared<EchoingKeychain>());
    set_key("openai", "  " + secret + "  ");  // keychain refuses with the secret in its message; file fallback
    EXPECT_EQ(get_key("openai"), secret);
    collect([&] { set_key("openai-typo", secret); });
    collect([&] { set_key("openai", secret + "\n"+ secret + "\x01"); });
    // A data folder whose config folder cannot be created.
    write_file(data_dir() / "blocked" / "config", "not a folder");
    {
        ScopedEnv blocked("QUORVANE_DATA_DIR", (data_dir() / "blocked").string());
        collect([&] { set_key("anthropic", secret); });
    }
    use_keychain(make_unavailable_keychain());
    EXPECT_TRUE(delete_key("openai"));

    ASSERT_EQ(errors.size(), 3u);
    for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
    EXPECT_NE(errors[2].find("Could not create"), std::string::npos) << errors[2];

    set_log_level(LogLevel::warning);
    std::string log = read_file(log_file);
    EXPECT_NE(log.find("WARNING:secret_store:Keyring write failed for openai, falling back to .env.keys: cannot store ***"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("System keyring not available"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find("CANARY"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv
