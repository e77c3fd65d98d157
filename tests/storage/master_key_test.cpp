// The master key: where it is found, when one is generated, and when the store refuses to make one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend/storage/envelope.hpp"
#include "support.hpp"

namespace qv {
namespace {

using testing_support::read_bytes;
using testing_support::StoreTest;
using testing_support::write_bytes;

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

class MasterKey : public StoreTest {};

TEST_F(MasterKey, GeneratedIntoKeychainThenFoundThere) {
    EXPECT_EQ(store().master_key_source(), "generated-keychain");
    const std::string key = store().get_master_key();
    EXPECT_EQ(keychain_->get(MASTER_KEY_ACCOUNT), key);
    EXPECT_FALSE(fs::exists(master_key_file(data())));
    reset_master_key_cache_for_tests();  // the next start
    EXPECT_EQ(store().master_key_source(), "keychain");
    EXPECT_EQ(store().get_master_key(), key);
}

TEST_F(MasterKey, WithoutKeychainGeneratedFileThenFile) {
    use_keychain(make_unavailable_keychain());
    // With no umask the file must still be private: its mode comes from its creation, not a chmod.
    UmaskGuard no_umask(0);
    EXPECT_EQ(store().master_key_source(), "generated-file");
    const std::string key = store().get_master_key();
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(read_bytes(master_key_file(data())), key + "\n");
    EXPECT_EQ(mode_of(master_key_file(data())), 0600u);
    EXPECT_TRUE(testing_support::all_files(data() / "config") == std::vector<std::string>{".storage.key"});

    reset_master_key_cache_for_tests();
    EXPECT_EQ(store().master_key_source(), "file");
    EXPECT_EQ(store().get_master_key(), key);
}

TEST_F(MasterKey, KeychainWinsOverFileAndBlankFileCountsAsAbsent) {
    const std::string in_keychain = Fernet::generate_key();
    keychain_->set(MASTER_KEY_ACCOUNT, in_keychain);
    write_bytes(master_key_file(data()), Fernet::generate_key() + "\n");
    EXPECT_EQ(store().master_key_source(), "keychain");
    EXPECT_EQ(store().get_master_key(), in_keychain);

    use_keychain(make_unavailable_keychain());
    write_bytes(master_key_file(data()), "  \n");
    EXPECT_EQ(store().master_key_source(), "generated-file");
    EXPECT_EQ(read_bytes(master_key_file(data())), store().get_master_key() + "\n");
}

TEST_F(MasterKey, FileKeyIsTrimmed) {
    use_keychain(make_unavailable_keychain());
    const std::string key = Fernet::generate_key();
    write_bytes(master_key_file(data()), "\n " + key + " \r\n");
    EXPECT_EQ(store().master_key_source(), "file");
    EXPECT_EQ(store().get_master_key(), key);
}

// Existing encrypted data with no key to read it: generating one would strand that data.
TEST_F(MasterKey, RefusesToGenerateWhileEncryptedFilesExist) {
    const std::string envelope = std::string("QRVN\x01", 5) + Fernet(Fernet::generate_key()).encrypt("{}");
    const std::pair<const char*, std::string> holders[] = {
        {"session record", "sessions/S1/session.json"},
        {"audit entry deep in a session", "sessions/S1/audit/00000000000000000001_00000000_abcdef01.json"},
        {"self-test journal", "self_test_audit.jsonl"},
    };
    for (const auto& [desc, file] : holders) {
        for (auto keychain : {make_memory_keychain(), make_unavailable_keychain()}) {
            SCOPED_TRACE(desc);
            fs::remove_all(data());
            write_bytes(data() / file, envelope);
            use_keychain(keychain);
            EXPECT_EQ(store().master_key_source(), "unavailable");
            EXPECT_THROW(store().get_master_key(), StorageUnavailable);
            EXPECT_THROW(store().encrypt("x"), StorageUnavailable);
            EXPECT_THROW(store().decrypt(envelope), StorageUnavailable);
            try {
                store().write_result("S1", "main", json::object());
                ADD_FAILURE() << "write succeeded without a key";
            } catch (const StorageUnavailable& e) {
                EXPECT_EQ(e.name(), "StorageUnavailable");
                EXPECT_NE(std::string(e.what()).find("encrypted files"), std::string::npos) << e.what();
            }
            EXPECT_FALSE(fs::exists(master_key_file(data())));
            EXPECT_FALSE(fs::exists(store().result_path("S1", "main")));
            try {
                EXPECT_FALSE(keychain->get(MASTER_KEY_ACCOUNT));
            } catch (const KeychainUnavailable&) {
            }
            // Plain files stay readable without a key.
            EXPECT_EQ(store().decrypt("{\"plain\": true}"), "{\"plain\": true}");
        }
    }
}

TEST_F(MasterKey, PlainFilesOnlyDoNotBlockGeneration) {
    write_bytes(data() / "sessions/S1/session.json", "{\"id\": \"S1\"}");
    write_bytes(data() / "self_test_audit.jsonl", "{}\n");
    EXPECT_EQ(store().master_key_source(), "generated-keychain");
}

TEST_F(MasterKey, RestoredKeyIsPickedUpWithoutRestart) {
    use_keychain(make_unavailable_keychain());
    const std::string key = Fernet::generate_key();
    const std::string envelope = seal_envelope(Fernet(key), "{\"id\": \"S1\"}");
    write_bytes(data() / "sessions/S1/session.json", envelope);
    EXPECT_THROW(store().load_session("S1"), StorageUnavailable);
    write_bytes(master_key_file(data()), key + "\n");
    EXPECT_EQ(store().load_session("S1"), (json{{"id", "S1"}}));
    EXPECT_EQ(store().master_key_source(), "file");
}

TEST_F(MasterKey, InvalidStoredKeyIsNeverReplaced) {
    use_keychain(make_unavailable_keychain());
    write_bytes(master_key_file(data()), "not-a-key\n");
    EXPECT_EQ(store().master_key_source(), "unavailable");
    EXPECT_THROW(store().encrypt("x"), StorageUnavailable);
    EXPECT_EQ(read_bytes(master_key_file(data())), "not-a-key\n");
}

TEST_F(MasterKey, CacheIsKeptPerDataFolder) {
    use_keychain(make_unavailable_keychain());
    const Persistence a(root() / "a"), b(root() / "b");
    const std::string blob_a = a.encrypt("for a");
    EXPECT_EQ(b.master_key_source(), "generated-file");
    EXPECT_NE(a.get_master_key(), b.get_master_key());
    EXPECT_EQ(a.decrypt(blob_a), "for a");
    EXPECT_THROW(b.decrypt(blob_a), EnvelopeError);
    // The same folder spelled differently shares its entry.
    EXPECT_EQ(Persistence(root() / "a" / ".").get_master_key(), a.get_master_key());
    EXPECT_EQ(a.master_key_source(), "generated-file");
}

}  // namespace
}  // namespace qv
