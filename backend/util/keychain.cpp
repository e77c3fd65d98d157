// Keychain back ends: libsecret (Secret Service), in-memory and unavailable.
#include "backend/util/keychain.hpp"

#include <libsecret/secret.h>

#include <map>
#include <mutex>

#include "backend/util/env.hpp"

namespace qv {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.quorvane.app.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Turns a GError into KeychainUnavailable; the message never holds a secret, only libsecret's text.
[[noreturn]] void raise(GError* error) {
    std::string msg = error != nullptr && error->message != nullptr ? error->message : "keychain error";
    if (error != nullptr) g_error_free(error);
    throw KeychainUnavailable(msg);
}

class SecretServiceKeychain final : public Keychain {
public:
    std::optional<std::string> get(std::string_view account) override {
        GError* error = nullptr;
        std::string svc(KEYCHAIN_SERVICE), acct(account);
        gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", svc.c_str(), "account",
                                                   acct.c_str(), nullptr);
        if (error != nullptr) raise(error);
        if (value == nullptr) return std::nullopt;
        std::string out(value);
        secret_password_free(value);
        return out;
    }

    void set(std::string_view account, std::string_view secret) override {
        GError* error = nullptr;
        std::string svc(KEYCHAIN_SERVICE), acct(account), sec(secret);
        std::string label = svc + " " + acct;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), sec.c_str(),
                                                 nullptr, &error, "service", svc.c_str(), "account", acct.c_str(),
                                                 nullptr);
        if (error != nullptr) raise(error);
        if (!ok) throw KeychainUnavailable("keychain refused the write");
    }

    bool remove(std::string_view account) override {
        GError* error = nullptr;
        std::string svc(KEYCHAIN_SERVICE), acct(account);
        gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", svc.c_str(), "account",
                                                      acct.c_str(), nullptr);
        if (error != nullptr) raise(error);
        return removed != FALSE;
    }
};

class MemoryKeychain final : public Keychain {
public:
    std::optional<std::string> get(std::string_view account) override {
        std::lock_guard lock(mutex_);
        auto it = items_.find(std::string(account));
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }
    void set(std::string_view account, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        items_[std::string(account)] = std::string(secret);
    }
    bool remove(std::string_view account) override {
        std::lock_guard lock(mutex_);
        return items_.erase(std::string(account)) > 0;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

class UnavailableKeychain final : public Keychain {
public:
    std::optional<std::string> get(std::string_view) override { throw KeychainUnavailable("no keychain"); }
    void set(std::string_view, std::string_view) override { throw KeychainUnavailable("no keychain"); }
    bool remove(std::string_view) override { throw KeychainUnavailable("no keychain"); }
};

struct Holder {
    std::mutex mutex;
    std::shared_ptr<Keychain> current;
    std::uint64_t generation = 0;
};

Holder& holder() {
    static Holder h;
    return h;
}

std::shared_ptr<Keychain> make_default() {
    if (env_or("QUORVANE_KEYCHAIN", "") == "off") return make_unavailable_keychain();
    return std::make_shared<SecretServiceKeychain>();
}

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    if (!h.current) h.current = make_default();
    return h.current;
}

void set_system_keychain(std::shared_ptr<Keychain> keychain) {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    h.current = std::move(keychain);
    ++h.generation;
}

std::uint64_t system_keychain_generation() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.generation;
}

std::shared_ptr<Keychain> make_memory_keychain() { return std::make_shared<MemoryKeychain>(); }
std::shared_ptr<Keychain> make_unavailable_keychain() { return std::make_shared<UnavailableKeychain>(); }

}  // namespace qv
