// Shared pieces of the tool tests: environment variables set for one scope and reading a request's
// query parameters.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/fakes/fake_server.hpp"
#include "backend/util/env.hpp"

namespace qv::test {

class EnvScope {
public:
    EnvScope(std::string name, const std::string& value) : name_(std::move(name)) {
        old_ = qv::env_get(name_.c_str());
        qv::set_env(name_.c_str(), value);
    }
    ~EnvScope() {
        if (old_)
            qv::set_env(name_.c_str(), old_->c_str());
        else
            qv::set_env(name_.c_str(), std::nullopt);
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

using fakes::query_param;

}  // namespace qv::test
