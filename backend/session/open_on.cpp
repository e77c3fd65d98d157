// Open-on hints: parse, read, write, remove and judge.
#include "backend/session/open_on.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "backend/storage/atomic_file.hpp"
#include "backend/util/text.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

using text::trim;

std::optional<double> parse_decimal(std::string_view s) {
    const std::string text(trim(s));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool is_fresh(const OpenOnHint& hint, const HintIdentity& self) { return self.now - hint.timestamp < HINT_STALE_SECONDS; }

}  // namespace

json OpenOnHint::to_json() const { return json{{"hostname", hostname}, {"pid", pid}, {"timestamp", timestamp}}; }

json LockCheckResult::to_json() const {
    return json{{"can_open", can_open},
                {"warning", warning ? json(*warning) : json(nullptr)},
                {"existing_hint", existing_hint ? existing_hint->to_json() : json(nullptr)}};
}

std::string short_hostname() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
    std::string name(buf);
    if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    return name;
}

HintIdentity current_identity() { return HintIdentity{short_hostname(), static_cast<long long>(::getpid()), now_seconds()}; }

std::optional<OpenOnHint> parse_hint(std::string_view text) {
    std::optional<std::string> hostname;
    std::optional<long long> pid;
    std::optional<double> timestamp;
    text = trim(text);
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key == "hostname") {
            hostname = std::string(value);
        } else if (key == "pid") {
            pid = text::parse_integer(value);
            if (!pid) return std::nullopt;
        } else if (key == "timestamp") {
            timestamp = parse_decimal(value);
            if (!timestamp) return std::nullopt;
        }
    }
    if (!hostname || !pid || !timestamp) return std::nullopt;
    return OpenOnHint{*hostname, *pid, *timestamp};
}

std::optional<OpenOnHint> read_hint(const fs::path& session_dir) {
    try {
        const auto text = read_file_if_exists(session_dir / OPEN_ON_FILE);
        if (!text) return std::nullopt;
        return parse_hint(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void acquire_hint(const fs::path& session_dir, const HintIdentity& self) {
    if (const auto hint = read_hint(session_dir);
        hint && hint->hostname == self.hostname && hint->pid == self.pid && is_fresh(*hint, self))
        return;
    write_file_atomic(session_dir / OPEN_ON_FILE,
                      fmt::format("hostname={}\npid={}\ntimestamp={:.6f}\n", self.hostname, self.pid, self.now));
}

void release_hint(const fs::path& session_dir) noexcept {
    if (!read_hint(session_dir)) return;
    std::error_code ec;
    fs::remove(session_dir / OPEN_ON_FILE, ec);
}

LockCheckResult check_hint(const fs::path& session_dir, const HintIdentity& self) {
    const auto hint = read_hint(session_dir);
    if (!hint) return {true, std::nullopt, std::nullopt};
    const bool same_host = hint->hostname == self.hostname;
    const bool fresh = is_fresh(*hint, self);
    if (same_host && hint->pid == self.pid) return {true, std::nullopt, hint};
    if (same_host && !fresh)
        return {true, "A previous app instance on this Mac may have crashed; taking over.", hint};
    if (same_host)
        return {false, fmt::format("Session is already open in another process on this Mac (PID {}).", hint->pid),
                hint};
    if (!fresh) {
        const auto age = static_cast<long long>(std::trunc(self.now - hint->timestamp));
        return {true, fmt::format("Session was last opened on '{}' {}s ago — taking over.", hint->hostname, age), hint};
    }
    return {false,
            fmt::format("Session appears to be open on another Mac ('{}'). Close it there first, or use 'Force open' "
                        "to override.",
                        hint->hostname),
            hint};
}

}  // namespace qv
