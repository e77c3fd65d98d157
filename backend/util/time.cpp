// Timestamp formatting.
#include "backend/util/time.hpp"

#include <cstdio>
#include <ctime>

namespace qv {

std::string format_timestamp(std::chrono::system_clock::time_point moment) {
    using namespace std::chrono;
    const auto ms_total = duration_cast<milliseconds>(moment.time_since_epoch()).count();
    // Floor division keeps truncation correct for moments before the epoch too.
    std::int64_t secs = ms_total / 1000;
    std::int64_t ms = ms_total % 1000;
    if (ms < 0) {
        ms += 1000;
        secs -= 1;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string now_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

std::int64_t now_unix_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qv
