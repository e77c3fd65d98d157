// App token and loopback test. The Host and Origin checks exist because a browser page from anywhere
// can make the user's own browser call 127.0.0.1 (and DNS rebinding can give a foreign name a loopback
// address): the peer address alone does not prove that this machine's own user is asking.
#include "backend/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "backend/server/http.hpp"
#include "backend/server/websocket.hpp"
#include "backend/util/crypto.hpp"
#include "backend/util/log.hpp"
#include "backend/util/text.hpp"

namespace qv::auth {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t TOKEN_BYTES = 32;
constexpr std::string_view WHITESPACE = " \t\r\n\f\v";

std::optional<std::string>& token_slot() {
    static std::optional<std::string> token;
    return token;
}

LogChannel& auth_log() {
    static LogChannel log("backend.auth");
    return log;
}

using text::lower;
using text::trim;

// The token file's trimmed content; nothing when the file is absent or blank. Throws on read errors.
std::optional<std::string> read_token_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    if (fs::is_directory(file, ec)) throw std::runtime_error("is a directory");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category());
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) throw std::runtime_error("read failed");
    std::string_view token = trim(content.view());
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

// Writes the token with permission bits 0600 from the moment the file exists. Throws on failure.
void write_token_file(const fs::path& file, std::string_view token) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    // An older file may carry wider bits; creation mode does not apply to it.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category());
    }
    std::size_t done = 0;
    while (done < token.size()) {
        ssize_t n = ::write(fd, token.data() + done, token.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category());
}

// The host of a Host header value, lower case, without port or IPv6 brackets; nothing when malformed.
std::optional<std::string> host_without_port(std::string_view value) {
    value = trim(value);
    if (value.empty()) return std::nullopt;
    std::string_view host;
    std::string_view rest;
    if (value.front() == '[') {
        auto close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = value.substr(1, close - 1);
        rest = value.substr(close + 1);
    } else {
        auto colon = value.find(':');
        host = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
        if (!std::all_of(rest.begin() + 1, rest.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    return lower(host);
}

// Headers a proxy adds for the caller it forwards. A proxy on this machine makes every caller look
// local at the socket, so any of them, whatever address it names, means the caller may be elsewhere.
constexpr std::string_view PROXY_HEADERS[] = {"Forwarded", "X-Forwarded-For", "X-Real-IP"};

bool names_a_proxied_caller(const RequestHead& request) {
    return std::any_of(std::begin(PROXY_HEADERS), std::end(PROXY_HEADERS),
                       [&](std::string_view name) { return request.headers.has(name); });
}

// An Origin of a page served from this machine's loopback interface: http or https, a loopback host,
// any port, nothing after it. "null" and every other origin are not.
bool is_loopback_origin(std::string_view value) {
    const std::string origin = lower(trim(value));
    std::string_view rest(origin);
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        return false;
    }
    const auto host = host_without_port(rest);
    return host && is_loopback_host(*host);
}

}  // namespace

fs::path default_token_file() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return cwd / ".venv" / "auth.token";
}

std::string initialize(const fs::path& token_file) {
    auto& slot = token_slot();
    if (slot) return *slot;
    try {
        if (auto existing = read_token_file(token_file)) {
            slot = std::move(*existing);
            return *slot;
        }
    } catch (const std::exception& e) {
        auth_log().warning("Could not read existing token at {}: {}", token_file.string(), e.what());
    }
    std::string token = base64url_encode(random_bytes(TOKEN_BYTES), false);
    slot = token;
    try {
        write_token_file(token_file, token);
    } catch (const std::exception& e) {
        auth_log().warning("Could not persist auth token to {}: {}", token_file.string(), e.what());
    }
    return token;
}

const std::string& get_token() {
    const auto& slot = token_slot();
    if (!slot) throw AuthError("auth.initialize() must be called during startup");
    return *slot;
}

bool verify(std::optional<std::string_view> provided) {
    const auto& slot = token_slot();
    if (!provided || provided->empty() || !slot) return false;
    return constant_time_equal(*provided, *slot);
}

bool is_loopback_host(std::string_view host) {
    return std::find(std::begin(LOOPBACK_HOSTS), std::end(LOOPBACK_HOSTS), host) != std::end(LOOPBACK_HOSTS);
}

bool peer_is_loopback(const RequestHead& request) {
    if (request.peer_host.empty() || !is_loopback_host(request.peer_host)) return false;
    if (names_a_proxied_caller(request)) return false;
    // Host names the loopback interface: a page of a foreign name that DNS rebinding pointed at
    // 127.0.0.1, or a LAN address that a forwarder used, carries another Host.
    auto hosts = request.headers.all("Host");
    if (hosts.size() != 1) return false;
    auto host = host_without_port(hosts.front());
    if (!host || !is_loopback_host(*host)) return false;
    auto origins = request.headers.all("Origin");
    if (origins.empty()) return true;
    return origins.size() == 1 && is_loopback_origin(origins.front());
}

bool verify_ws_token(const WebSocketConnection& connection) {
    auto token = connection.request().query_param("token");
    if (!token) return false;
    return verify(std::string_view(*token));
}

void reset() { token_slot().reset(); }

}  // namespace qv::auth
