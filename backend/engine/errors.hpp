// Error kinds of the debate engine and the small helpers that name an error and tell a cancellation
// of the run from an ordinary failure.
#pragma once

#include <exception>
#include <string>

#include "backend/net/cancellation.hpp"
#include "backend/util/errors.hpp"

namespace qv {

// The orchestrator could not run (an unusable input, a missing collaborator).
QV_DEFINE_ERROR(EngineError, Error);

// The error's kind name as users see it: the kind's own name for this program's errors, "Exception"
// for anything else.
std::string error_kind_name(const std::exception& error);

// "<kind>: <first `max_chars` characters of the message>".
std::string error_summary(const std::exception& error, std::size_t max_chars);

}  // namespace qv
