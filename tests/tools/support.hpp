// Shared pieces of the tool tests: environment variables set for one scope and reading a request's
// query parameters.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/fakes/fake_server.hpp"

namespace qv::test {

class EnvScope {
public:
    EnvScope(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~EnvScope() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

using fakes::query_param;

}  // namespace qv::test
