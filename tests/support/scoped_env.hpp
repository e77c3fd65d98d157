// An environment variable set (or unset) for the life of a scope, restored afterwards.
#pragma once

#include <optional>
#include <string>
#include "backend/util/env.hpp"

namespace qv::test {

class ScopedEnv {
public:
    // Sets `name` to `value`; nullopt unsets it.
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), previous_(qv::env_get(name_.c_str())) {
        qv::set_env(name_.c_str(), value);
    }
    ~ScopedEnv() { qv::set_env(name_.c_str(), previous_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace qv::test
