// Keys in the keychain, the owner-only key file or the environment. The key file is always written
// whole into a fresh owner-only temporary file and renamed into place, so it is never readable by
// others, not even for a moment, and a reader never sees half of it.
#include "backend/settings/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "backend/settings/config_store.hpp"
#include "backend/util/env.hpp"
#include "backend/util/keychain.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace {

const LogChannel& log() {
    static const LogChannel channel("secret_store");
    return channel;
}

// Read once per process to learn whether the keychain answers; never written.
constexpr std::string_view PROBE_ACCOUNT = "__quorvane_keychain_probe__";

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> SLOT_VARS{{
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"brave", "BRAVE_API_KEY"},
    {"google", "GOOGLE_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"pushover_token", "PUSHOVER_TOKEN"},
    {"pushover_user", "PUSHOVER_USER"},
    {"tavily", "TAVILY_API_KEY"},
    {"voyage", "VOYAGE_API_KEY"},
}};

constexpr std::string_view FILE_HEADER =
    "# Quorvane — API keys (auto-generated, chmod 600)\n"
    "# On macOS these are stored in Keychain instead of this file.\n"
    "\n";

struct Probe {
    std::mutex mutex;
    std::optional<bool> available;
};

Probe& probe() {
    static Probe p;
    return p;
}

bool keychain_available() {
    auto& p = probe();
    std::lock_guard lock(p.mutex);
    if (!p.available) {
        try {
            (void)system_keychain()->get(PROBE_ACCOUNT);
            p.available = true;
        } catch (...) {
            p.available = false;
            log().info(
                "System keyring not available — using .env.keys file for key storage. This is normal on Linux "
                "without a desktop keyring or in Docker.");
        }
    }
    return *p.available;
}

// Keychain items read before, per slot. A keychain read is a D-Bus round trip that may even wait
// for the user to unlock the keyring, so each slot's item is read once and then kept until a key is
// changed through this store (set_key, delete_key) or the keychain is replaced. An item changed in
// the keychain behind the store's back is seen after a restart. The file and the environment are
// cheap to read and are still read on every lookup.
struct ItemCache {
    std::mutex mutex;
    std::uint64_t keychain_generation = 0;  // the keychain the items came from
    std::uint64_t epoch = 0;                // grows with every change, so a read begun before it is dropped
    std::map<std::string, std::optional<std::string>, std::less<>> items;
};

ItemCache& item_cache() {
    static ItemCache cache;
    return cache;
}

// Forgets the items of a keychain that is no longer the process's keychain. Caller holds the lock.
void drop_stale_items(ItemCache& c) {
    const std::uint64_t generation = system_keychain_generation();
    if (c.keychain_generation == generation) return;
    c.items.clear();
    c.keychain_generation = generation;
    ++c.epoch;
}

// The cached item of a slot: nothing when it was not read yet; an empty optional inside when the
// keychain holds no item for it.
std::optional<std::optional<std::string>> cached_item(std::string_view slot) {
    auto& c = item_cache();
    std::lock_guard lock(c.mutex);
    drop_stale_items(c);
    const auto it = c.items.find(slot);
    if (it == c.items.end()) return std::nullopt;
    return it->second;
}

std::uint64_t cache_epoch() {
    auto& c = item_cache();
    std::lock_guard lock(c.mutex);
    drop_stale_items(c);
    return c.epoch;
}

// Keeps what a read that began at `epoch` found, unless the slot changed meanwhile.
void remember_item(std::string_view slot, std::optional<std::string> item, std::uint64_t epoch) {
    auto& c = item_cache();
    std::lock_guard lock(c.mutex);
    drop_stale_items(c);
    if (c.epoch == epoch) c.items.insert_or_assign(std::string(slot), std::move(item));
}

// After a change through the store: the slot holds `item` when it is known, else it is read again.
void replace_item(std::string_view slot, std::optional<std::string> item) {
    auto& c = item_cache();
    std::lock_guard lock(c.mutex);
    drop_stale_items(c);
    ++c.epoch;
    if (item) {
        c.items.insert_or_assign(std::string(slot), std::move(item));
    } else if (const auto it = c.items.find(slot); it != c.items.end()) {
        c.items.erase(it);
    }
}

void clear_items() {
    auto& c = item_cache();
    std::lock_guard lock(c.mutex);
    c.items.clear();
    ++c.epoch;
}

// Every occurrence of the secret in a foreign message (a keychain back end's, say) is masked, so a
// message that echoes its input cannot carry the key into a log or an error.
std::string redact(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

using text::trim;

std::string sorted_ids_text() {
    std::string out = "[";
    for (auto id : SUPPORTED_PROVIDERS) out += (out.size() > 1 ? ", '" : "'") + std::string(id) + "'";
    return out + "]";
}

// The slot's variable name, or SecretArgumentError naming the sorted ids.
std::string_view checked_var(std::string_view slot) {
    for (const auto& [id, var] : SLOT_VARS) {
        if (id == slot) return var;
    }
    throw SecretArgumentError("Unknown provider '" + std::string(slot) + "'. Supported: " + sorted_ids_text());
}

using Entries = std::map<std::string, std::string>;

Entries parse_entries(std::string_view text) {
    Entries out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        out[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    return out;
}

// The file's entries; nothing when there is no file. Throws KeychainError when it exists but cannot
// be read (rewriting it then would lose other keys).
std::optional<Entries> read_entries(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
        throw KeychainError("Could not read " + path.string() + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse_entries(text.str());
}

// Writes the whole file: a temporary file created owner-only (mkstemp gives 0600 whatever the
// umask), flushed to disk, then renamed over the old one.
void write_file_atomically(const std::filesystem::path& path, const std::string& content) {
    auto fail = [&](std::string_view what) -> KeychainError {
        return KeychainError("Could not write " + path.string() + " (" + std::string(what) + "): " + std::strerror(errno));
    };
    std::string tmpl = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw fail("create");
    auto discard = [&] {
        int saved = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        errno = saved;
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        discard();
        throw fail("chmod");
    }
    for (std::size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            discard();
            throw fail("write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        discard();
        throw fail("sync");
    }
    if (::close(fd) != 0) {
        ::unlink(tmpl.c_str());
        throw fail("close");
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmpl.c_str());
        errno = saved;
        throw fail("rename");
    }
}

std::string entry_lines(const Entries& entries) {
    std::string out;
    for (const auto& [name, value] : entries) out += name + "=" + value + "\n";
    return out;
}

void store_in_file(std::string_view var, const std::string& value) {
    auto path = env_keys_path();
    try {
        std::filesystem::create_directories(path.parent_path());
    } catch (const std::filesystem::filesystem_error& e) {
        throw KeychainError("Could not create " + path.parent_path().string() + ": " + e.code().message());
    }
    Entries entries = read_entries(path).value_or(Entries{});
    entries[std::string(var)] = value;
    write_file_atomically(path, std::string(FILE_HEADER) + entry_lines(entries));
}

bool remove_from_file(std::string_view var) {
    auto path = env_keys_path();
    auto entries = read_entries(path);
    if (!entries || entries->erase(std::string(var)) == 0) return false;
    if (entries->empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) throw KeychainError("Could not remove " + path.string() + ": " + ec.message());
    } else {
        write_file_atomically(path, entry_lines(*entries));
    }
    return true;
}

}  // namespace

std::string_view key_env_var(std::string_view slot) { return checked_var(slot); }

std::filesystem::path env_keys_path() { return config_dir() / ".env.keys"; }

void reset_keychain_probe() {
    {
        auto& p = probe();
        std::lock_guard lock(p.mutex);
        p.available.reset();
    }
    clear_items();
}

bool keychain_read_pending(std::string_view slot) {
    {
        auto& p = probe();
        std::lock_guard lock(p.mutex);
        if (!p.available) return true;
        if (!*p.available) return false;
    }
    return !cached_item(slot).has_value();
}

std::optional<std::string> get_key(std::string_view slot) {
    std::string_view var = checked_var(slot);
    if (keychain_available()) {
        std::optional<std::string> item;
        if (auto cached = cached_item(slot)) {
            item = std::move(*cached);
        } else {
            const std::uint64_t epoch = cache_epoch();
            try {
                item = system_keychain()->get(slot);
                remember_item(slot, item, epoch);
            } catch (...) {
                // An unreadable item falls through to the other sources, and is tried again next time.
            }
        }
        if (item && !item->empty()) return item;
    }
    try {
        if (auto entries = read_entries(env_keys_path())) {
            if (auto it = entries->find(std::string(var)); it != entries->end()) return it->second;
        }
    } catch (const KeychainError&) {
        // An unreadable key file is skipped like a missing one.
    }
    return env_get(std::string(var).c_str());
}

void set_key(std::string_view slot, std::string_view value) {
    std::string_view var = checked_var(slot);
    std::string key(trim(value));
    if (key.empty()) throw SecretArgumentError("Refusing to store an empty key");
    // A line break or other control character would let one value add lines to the key file.
    if (std::any_of(key.begin(), key.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
        throw SecretArgumentError("Refusing to store a key containing control characters");
    }
    if (keychain_available()) {
        try {
            system_keychain()->set(slot, key);
            replace_item(slot, key);
            log().debug("Stored key for {} in the keychain", slot);
            return;
        } catch (const std::exception& e) {
            log().warning("Keyring write failed for {}, falling back to .env.keys: {}", slot, redact(e.what(), key));
        } catch (...) {
            log().warning("Keyring write failed for {}, falling back to .env.keys: unknown error", slot);
        }
    }
    replace_item(slot, std::nullopt);
    store_in_file(var, key);
    log().debug("Stored key for {} in .env.keys", slot);
}

bool delete_key(std::string_view slot) {
    std::string_view var = checked_var(slot);
    bool removed = false;
    if (keychain_available()) {
        try {
            const auto keychain = system_keychain();
            if (keychain->get(slot)) removed = keychain->remove(slot) || removed;
        } catch (...) {
            // Keychain trouble never blocks removing the file entry.
        }
        // After the change, so that a read begun before it cannot put the old item back.
        replace_item(slot, std::nullopt);
    }
    if (remove_from_file(var)) removed = true;
    return removed;
}

bool key_is_set(std::string_view slot) { return get_key(slot).has_value(); }

std::map<std::string, bool> all_keys_status() {
    std::map<std::string, bool> out;
    for (auto id : SUPPORTED_PROVIDERS) out[std::string(id)] = key_is_set(id);
    return out;
}

}  // namespace qv
