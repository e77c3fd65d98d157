// The isolated test environment shared by the module test binaries.
#include "tests/support/isolated_environment.hpp"

#include <stdlib.h>

#include "backend/settings/secret_store.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/util/log.hpp"
#include "backend/util/env.hpp"

namespace qv::test {

namespace {
// The discard port: nothing listens there on a test machine.
constexpr const char* CLOSED_PORT_URL = "http://127.0.0.1:9";
}  // namespace

IsolatedEnvironment::IsolatedEnvironment(std::string name, std::function<void()> extra)
    : name_(std::move(name)), extra_(std::move(extra)) {}

void IsolatedEnvironment::SetUp() {
    std::string pattern = "/tmp/qv-" + name_ + "-XXXXXX";
    const char* dir = mkdtemp(pattern.data());
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    qv::set_env("QUORVANE_DATA_DIR", dir);
    qv::set_env("QUORVANE_KEYCHAIN", "off");
    // A base URL a test forgot to point at its fake fails at once on a closed loopback port instead of
    // reaching the internet.
    for (const auto& endpoint : SERVICE_ENDPOINTS) qv::set_env(std::string(endpoint.env_var).c_str(), CLOSED_PORT_URL);
    for (auto slot : SUPPORTED_PROVIDERS) qv::set_env(std::string(key_env_var(slot)).c_str(), std::nullopt);
    reset_keychain_probe();
    set_log_level(LogLevel::critical);
    if (extra_) extra_();
}

void IsolatedEnvironment::TearDown() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace qv::test
