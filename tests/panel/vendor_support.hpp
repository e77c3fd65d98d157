// Shared pieces of the vendor and model-client tests: a private data folder with the keychain off
// and no key or base URL from the real environment, a way to run a coroutine to its end, scoped
// environment variables, and the four vendor fakes wired to their base URLs.
#pragma once


#include <memory>
#include <optional>
#include <string>

#include "backend/net/asio.hpp"
#include "backend/settings/config_model.hpp"
#include "tests/fakes/vendor_fakes.hpp"
#include "tests/support/run_awaitable.hpp"

namespace qv::test {


// Sets (or unsets) one environment variable for the scope, restoring the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The test key of each vendor: "test-key-<provider>-0123456789".
std::string test_key(Provider provider);

// One fake per vendor, the base URLs pointed at them and every vendor key set for the scope.
class VendorFakes {
public:
    VendorFakes();
    ~VendorFakes();

    fakes::VendorFake& of(Provider provider);
    fakes::AnthropicFake anthropic;
    fakes::OpenAiFake openai;
    fakes::GoogleFake google;
    fakes::MistralFake mistral;

private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace qv::test
