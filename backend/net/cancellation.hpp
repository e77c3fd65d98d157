// Telling a stop apart from a failure: a task cancelled through Asio ends with operation_aborted,
// which callers must let through instead of treating as one more error to retry or report.
#pragma once

#include <exception>

namespace qv {

// True when `error` is Asio's operation_aborted, the mark of a cancelled wait. Never throws.
bool is_cancellation(const std::exception& error) noexcept;

// The same for a captured exception; false for an empty pointer or a non-standard exception.
bool is_cancellation(const std::exception_ptr& error) noexcept;

}  // namespace qv
