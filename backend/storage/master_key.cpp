// Master key resolution, generation and the per-process cache.
#include "backend/storage/master_key.hpp"

#include <fmt/core.h>

#include <map>
#include <mutex>
#include <optional>

#include "backend/storage/atomic_file.hpp"
#include "backend/storage/envelope.hpp"
#include "backend/storage/errors.hpp"
#include "backend/util/keychain.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// How many files the look for existing encrypted data opens at most; past that it assumes some are.
constexpr std::size_t MAX_SCANNED_FILES = 20000;

const LogChannel& log() {
    static const LogChannel channel("storage");
    return channel;
}

struct Resolved {
    std::string key;
    std::string source;
    std::shared_ptr<const Fernet> cipher;
};

struct Cache {
    std::mutex mutex;
    std::map<std::string, Resolved> keys;         // by normalised data folder
    std::map<std::string, bool> encrypted_seen;   // folders known to hold encrypted files
    std::map<std::string, std::string> reported;  // last unavailability logged per folder
};

Cache& cache() {
    static Cache c;
    return c;
}

std::string cache_key(const fs::path& data_dir) {
    // Every store read and write asks; the thread's last absolute folder is remembered, as its
    // normal form cannot change (a relative one depends on the working folder, so it is not).
    thread_local std::string last_folder;
    thread_local std::string last_key;
    const bool absolute = data_dir.is_absolute();
    if (absolute && !last_key.empty() && data_dir.native() == last_folder) return last_key;
    std::error_code ec;
    fs::path abs = fs::absolute(data_dir, ec);
    if (ec) abs = data_dir;
    std::string s = abs.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (absolute) {
        last_folder = data_dir.native();
        last_key = s;
    }
    return s;
}

bool starts_with_magic(const fs::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return false;
    char head[4];
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return has_envelope_magic(std::string_view(head, n));
}

// True when some file the store encrypts already holds an envelope: every file under sessions/
// and the self-test journal. A folder too large to scan whole counts as holding one.
bool holds_encrypted_files(const fs::path& data_dir) {
    if (starts_with_magic(data_dir / "self_test_audit.jsonl")) return true;
    std::error_code ec;
    fs::recursive_directory_iterator it(data_dir / "sessions", fs::directory_options::skip_permission_denied, ec);
    if (ec) return false;
    std::size_t scanned = 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        if (++scanned > MAX_SCANNED_FILES) return true;
        if (starts_with_magic(it->path())) return true;
    }
    return false;
}

// A key text that is not a Fernet key must never be replaced by a generated one (the data may
// need it once it is repaired), so it makes the store unavailable.
std::shared_ptr<const Fernet> cipher_for(const std::string& key, std::string_view where) {
    try {
        return std::make_shared<const Fernet>(key);
    } catch (const InvalidFernetKey&) {
        throw StorageUnavailable(fmt::format("The storage master key in {} is not a valid Fernet key", where));
    }
}

std::optional<Resolved> from_keychain(std::string& keychain_note) {
    try {
        auto item = system_keychain()->get(MASTER_KEY_ACCOUNT);
        if (!item || item->empty()) {
            keychain_note = "no keychain item";
            return std::nullopt;
        }
        return Resolved{*item, "keychain", cipher_for(*item, "the keychain")};
    } catch (const KeychainUnavailable& e) {
        keychain_note = fmt::format("keychain unavailable: {}", e.what());
        return std::nullopt;
    }
}

std::optional<Resolved> from_file(const fs::path& file) {
    std::optional<std::string> content;
    try {
        content = read_file_if_exists(file);
    } catch (const StorageIOError& e) {
        throw StorageUnavailable(fmt::format("Cannot read the storage master key file: {}", e.what()));
    }
    if (!content) return std::nullopt;
    std::string key(text::trim(*content));
    if (key.empty()) return std::nullopt;
    return Resolved{key, "file", cipher_for(key, file.string())};
}

// Writes the key file with mode 0600 from its first byte. If another process created a non-empty
// key file meanwhile, that key wins and is returned instead.
Resolved store_in_file(const fs::path& file, const std::string& key) {
    const std::string body = key + "\n";
    try {
        if (create_file_exclusive(file, body, 0600)) return Resolved{key, "generated-file", cipher_for(key, "memory")};
        if (auto existing = from_file(file)) return *existing;
        // An empty or blank key file holds nothing to keep.
        write_file_atomic(file, body, 0600);
        return Resolved{key, "generated-file", cipher_for(key, "memory")};
    } catch (const StorageIOError& e) {
        throw StorageUnavailable(fmt::format(
            "No storage master key could be stored: the keychain refused it and the key file failed ({})", e.what()));
    }
}

Resolved generate(const fs::path& data_dir) {
    const std::string key = Fernet::generate_key();
    Resolved out;
    try {
        system_keychain()->set(MASTER_KEY_ACCOUNT, key);
        out = Resolved{key, "generated-keychain", cipher_for(key, "memory")};
    } catch (const KeychainUnavailable& e) {
        log().warning("Keyring write failed for storage master key: {}", e.what());
        out = store_in_file(master_key_file(data_dir), key);
    }
    if (out.source.starts_with("generated")) log().info("Generated new storage master key ({})", out.source);
    return out;
}

Resolved resolve(const fs::path& data_dir, const std::string& ckey, Cache& c) {
    std::string keychain_note;
    if (auto r = from_keychain(keychain_note)) return *r;
    const fs::path file = master_key_file(data_dir);
    if (auto r = from_file(file)) return *r;
    bool& seen = c.encrypted_seen[ckey];
    if (!seen) seen = holds_encrypted_files(data_dir);
    if (seen)
        throw StorageUnavailable(fmt::format(
            "No storage master key found ({}; no key in {}), but {} already holds encrypted files that a new key "
            "could not read, so none was generated. Restore the original key to the keychain or to that file.",
            keychain_note, file.string(), data_dir.string()));
    return generate(data_dir);
}

// What `pick` takes from the cached entry, resolving it on first use; an unavailable key is not
// cached, so restoring the key (or unlocking the keychain) is picked up by the next call. Every store
// read and write asks, so only the part wanted is copied out.
template <typename Pick>
auto resolved(const fs::path& data_dir, Pick pick) {
    Cache& c = cache();
    const std::string ckey = cache_key(data_dir);
    std::lock_guard lock(c.mutex);
    if (auto it = c.keys.find(ckey); it != c.keys.end()) return pick(it->second);
    try {
        try {
            return pick(c.keys.emplace(ckey, resolve(data_dir, ckey, c)).first->second);
        } catch (const CryptoError& e) {
            throw StorageUnavailable(fmt::format("Cannot generate a storage master key: {}", e.what()));
        }
    } catch (const StorageUnavailable& e) {
        // Log each distinct reason once, not on every read.
        std::string& last = c.reported[ckey];
        if (last != e.what()) {
            last = e.what();
            log().error("Storage encryption unavailable: {}", e.what());
        }
        throw;
    }
}

}  // namespace

fs::path master_key_file(const fs::path& data_dir) { return data_dir / "config" / ".storage.key"; }

std::string get_master_key(const fs::path& data_dir) {
    return resolved(data_dir, [](const Resolved& r) { return r.key; });
}

std::shared_ptr<const Fernet> master_cipher(const fs::path& data_dir) {
    return resolved(data_dir, [](const Resolved& r) { return r.cipher; });
}

std::string master_key_source(const fs::path& data_dir) {
    try {
        return resolved(data_dir, [](const Resolved& r) { return r.source; });
    } catch (const StorageError&) {
        return "unavailable";
    }
}

void reset_master_key_cache_for_tests() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.keys.clear();
    c.encrypted_seen.clear();
    c.reported.clear();
}

}  // namespace qv
