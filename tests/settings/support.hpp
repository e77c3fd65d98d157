// Test helpers of the settings tests: a temporary data folder that the process resolves as its data
// folder, a memory keychain, and scoped environment variables.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "backend/settings/config_store.hpp"
#include "backend/settings/secret_store.hpp"
#include "backend/util/keychain.hpp"
#include "backend/util/env.hpp"

namespace qv::test {

// Sets (or unsets) one environment variable for the scope, restoring the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        old_ = qv::env_get(name);
        if (value) {
            qv::set_env(name, value->c_str());
        } else {
            qv::set_env(name, std::nullopt);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            qv::set_env(name_.c_str(), old_->c_str());
        } else {
            qv::set_env(name_.c_str(), std::nullopt);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline std::filesystem::path make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-settings-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every test starts with an empty data folder of its own (the process's default data folder), the
// shipped defaults, an empty cache, a fresh keychain probe, a memory keychain and no key variables.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        data_env_.emplace("QUORVANE_DATA_DIR", dir_.string());
        for (const char* var : {"ANTHROPIC_API_KEY", "BRAVE_API_KEY", "GOOGLE_API_KEY", "MISTRAL_API_KEY",
                                "OPENAI_API_KEY", "PUSHOVER_TOKEN", "PUSHOVER_USER", "TAVILY_API_KEY",
                                "VOYAGE_API_KEY"}) {
            qv::set_env(var, std::nullopt);
        }
        keychain_ = make_memory_keychain();
        set_system_keychain(keychain_);
        reset_keychain_probe();
        set_defaults_path(std::nullopt);
    }
    void TearDown() override {
        set_system_keychain(nullptr);
        reset_keychain_probe();
        set_defaults_path(std::nullopt);
        data_env_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Replaces the keychain (the probe is repeated at the next operation).
    void use_keychain(std::shared_ptr<Keychain> keychain) {
        keychain_ = std::move(keychain);
        set_system_keychain(keychain_);
        reset_keychain_probe();
    }

    std::filesystem::path data_dir() const { return dir_; }
    std::filesystem::path config_path(const char* file) const { return dir_ / "config" / file; }

    std::filesystem::path dir_;
    std::optional<ScopedEnv> data_env_;
    std::shared_ptr<Keychain> keychain_;
};

}  // namespace qv::test
