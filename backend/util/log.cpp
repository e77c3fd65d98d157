// Log channels on spdlog: one shared distributing sink, so attaching the file once covers every channel.
#include "backend/util/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

namespace qv {

namespace {

// Writes the level as the Python-style names the log format promises (WARNING, not "warning").
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO";
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelNameFlag>('*').set_pattern("%*:%n:%v");
    return f;
}

spdlog::level::level_enum to_spd(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return spdlog::level::debug;
        case LogLevel::info: return spdlog::level::info;
        case LogLevel::warning: return spdlog::level::warn;
        case LogLevel::error: return spdlog::level::err;
        case LogLevel::critical: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
    bool file_attached = false;
    spdlog::level::level_enum level = spdlog::level::info;

    Registry() {
        sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(make_formatter());
        sink->add_sink(err);
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

LogChannel::LogChannel(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    logger_ = spdlog::get(std::string(name));
    if (!logger_) {
        logger_ = std::make_shared<spdlog::logger>(std::string(name), r.sink);
        logger_->set_level(r.level);
        logger_->flush_on(spdlog::level::trace);
        spdlog::register_logger(logger_);
    }
}

void LogChannel::write(LogLevel level, std::string_view message) const {
    logger_->log(to_spd(level), "{}", message);
}

bool LogChannel::enabled(LogLevel level) const { return logger_->should_log(to_spd(level)); }

LogLevel parse_log_level(std::string_view name) {
    std::string up(name);
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    if (up == "DEBUG") return LogLevel::debug;
    if (up == "WARNING") return LogLevel::warning;
    if (up == "ERROR") return LogLevel::error;
    if (up == "CRITICAL") return LogLevel::critical;
    return LogLevel::info;
}

void set_log_level(LogLevel level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = to_spd(level);
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->set_level(r.level); });
}

bool configure_logging(LogLevel level, const std::filesystem::path& log_file) {
    set_log_level(level);
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (r.file_attached) return true;
    }
    try {
        if (log_file.has_parent_path()) std::filesystem::create_directories(log_file.parent_path());
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), false);
        file->set_formatter(make_formatter());
        file->set_level(to_spd(level));
        std::lock_guard lock(r.mutex);
        r.sink->add_sink(file);
        r.file_attached = true;
        return true;
    } catch (const std::exception&) {
        LogChannel("quorvane").warning("Could not attach file handler to {}", log_file.string());
        return false;
    }
}

}  // namespace qv
