// The root of every error this program throws on purpose. Each module derives its own kinds; a kind
// reports its own name because those names reach users in failure events.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // The error kind's own name, e.g. "ModelAuthError".
    virtual std::string_view name() const noexcept { return "Error"; }
};

}  // namespace qv

// Declares an error kind `Name` deriving from `Base` that reports "Name" as its name.
#define QV_DEFINE_ERROR(Name, Base)                                              \
    class Name : public Base {                                                   \
    public:                                                                      \
        using Base::Base;                                                        \
        std::string_view name() const noexcept override { return #Name; }        \
    }
