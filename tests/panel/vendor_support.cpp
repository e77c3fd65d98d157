// Test environment of the vendor and model-client tests: every key lives in a throw-away data
// folder or a scoped variable and the system keychain is off.
#include "tests/panel/vendor_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "backend/settings/secret_store.hpp"
#include "backend/settings/service_urls.hpp"
#include "backend/util/log.hpp"
#include "tests/support/isolated_environment.hpp"
#include "backend/util/env.hpp"

namespace qv::test {

namespace {

// Registers the isolated environment with gtest at static initialisation, so it is in place before
// any test in this binary runs; gtest takes ownership of the pointer. The lambda handed to it
// unsets QRVN_DISABLE_ANTHROPIC_CACHE.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment("panel", [] { qv::set_env("QRVN_DISABLE_ANTHROPIC_CACHE", std::nullopt); }));

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The previous value is captured before anything is written, so the destructor can put it
    // back. A variable that was unset is remembered as nullopt and is unset again on destruction.
    old_ = qv::env_get(name_.c_str());
    if (value) {
        qv::set_env(name_.c_str(), value->c_str());
    } else {
        qv::set_env(name_.c_str(), std::nullopt);
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        qv::set_env(name_.c_str(), old_->c_str());
    } else {
        qv::set_env(name_.c_str(), std::nullopt);
    }
}

std::string test_key(Provider provider) { return "test-key-" + std::string(to_string(provider)) + "-0123456789"; }

VendorFakes::VendorFakes() {
    // Each vendor gets two scoped variables: its service's base-URL variable, pointed at the fake,
    // and its key variable, set to test_key. Because env_ is declared after the four fakes, it is
    // destroyed first, so the variables are restored before the fakes are torn down.
    const auto wire = [this](Provider provider, Service service, const fakes::VendorFake& fake) {
        env_.push_back(std::make_unique<ScopedEnv>(std::string(service_endpoint(service).env_var), fake.base_url()));
        env_.push_back(std::make_unique<ScopedEnv>(std::string(key_env_var(to_string(provider))), test_key(provider)));
    };
    wire(Provider::anthropic, Service::anthropic, anthropic);
    wire(Provider::openai, Service::openai, openai);
    wire(Provider::google, Service::google, google);
    wire(Provider::mistral, Service::mistral, mistral);
}

VendorFakes::~VendorFakes() = default;

fakes::VendorFake& VendorFakes::of(Provider provider) {
    switch (provider) {
        case Provider::anthropic: return anthropic;
        case Provider::openai: return openai;
        case Provider::google: return google;
        case Provider::mistral: return mistral;
    }
    // Reached only for a Provider value outside the four enumerators, since the switch has no
    // default; such a value falls back to the anthropic fake.
    return anthropic;
}

}  // namespace qv::test
