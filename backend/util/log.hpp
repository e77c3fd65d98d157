// Named log channels. Lines go to standard error and, once configured, to the log file as
// "LEVEL:channel:message". Secrets never go into a log line: callers pass masked values only.
#pragma once

#include <fmt/core.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace qv {

enum class LogLevel { debug, info, warning, error, critical };

class LogChannel {
public:
    // The channel of that name; channels of the same name share one logger.
    explicit LogChannel(std::string_view name);

    void write(LogLevel level, std::string_view message) const;
    // Whether a message of that level would be written: the others are not even formatted.
    bool enabled(LogLevel level) const;

    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) const {
        formatted(LogLevel::debug, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) const {
        formatted(LogLevel::info, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) const {
        formatted(LogLevel::warning, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) const {
        formatted(LogLevel::error, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void critical(fmt::format_string<Args...> f, Args&&... args) const {
        formatted(LogLevel::critical, f, std::forward<Args>(args)...);
    }

private:
    // Formats and writes the message when its level is written.
    template <typename... Args>
    void formatted(LogLevel level, fmt::format_string<Args...> f, Args&&... args) const {
        if (enabled(level)) write(level, fmt::format(f, std::forward<Args>(args)...));
    }

    std::shared_ptr<spdlog::logger> logger_;
};

// Reads a level name case-insensitively (DEBUG, INFO, WARNING, ERROR, CRITICAL); anything else is INFO.
LogLevel parse_log_level(std::string_view name);

// Sets every channel to `level` and, unless a file sink is already attached, appends to `log_file`
// (creating its folder). Returns false, after logging "Could not attach file handler to <path>",
// when the file cannot be opened; logging then goes on without it. Never throws.
bool configure_logging(LogLevel level, const std::filesystem::path& log_file);

// Sets every channel's level without touching sinks (tests use it to quieten output).
void set_log_level(LogLevel level);

}  // namespace qv
