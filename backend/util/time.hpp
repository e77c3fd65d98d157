// The one timestamp form of stored records: UTC, three digits of milliseconds, truncated, trailing Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qv {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for the given moment; sub-millisecond parts are truncated, never rounded.
std::string format_timestamp(std::chrono::system_clock::time_point moment);

// format_timestamp of now.
std::string now_timestamp();

// Milliseconds since the Unix epoch, now.
std::int64_t now_unix_ms();

}  // namespace qv
