// The restart marker and the self-signal.
#include "backend/shell/lifecycle.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "backend/util/env.hpp"
#include "backend/util/log.hpp"

namespace qv::shell {

namespace {

LogChannel& log() {
    static LogChannel channel("backend.system");
    return channel;
}

}  // namespace

std::filesystem::path restart_marker_path() { return home_dir() / RESTART_SENTINEL; }

void remove_restart_marker() {
    std::error_code ec;
    std::filesystem::remove(restart_marker_path(), ec);
    if (ec) log().warning("Could not remove restart sentinel: {}", ec.message());
}

void touch_restart_marker() {
    const auto path = restart_marker_path();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return;
    std::ofstream out(path, std::ios::app);
    if (!out) log().warning("Could not touch restart sentinel: {}", std::strerror(errno));
}

void signal_self_terminate() {
    if (::kill(::getpid(), SIGTERM) != 0) log().error("Self-signal failed: {}", std::strerror(errno));
}

}  // namespace qv::shell
