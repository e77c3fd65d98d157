// The LAN address probe and the front-end links. The probe "connects" a UDP socket, which only makes the
// kernel pick the outgoing interface: nothing is sent, so it is quick and works without a network.
#include "backend/runtime/links.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "backend/util/env.hpp"
#include "backend/util/text.hpp"

namespace qv::runtime {

namespace {

// Any routable address serves: the socket is never written to.
constexpr const char* PROBE_TARGET = "192.0.2.1";
constexpr std::string_view LOOPBACK_FALLBACK = "127.0.0.1";

std::atomic<unsigned short> served_port{0};

struct ProbeSlot {
    std::mutex mutex;
    LanProbe probe;
};

ProbeSlot& probe_slot() {
    static ProbeSlot slot;
    return slot;
}

bool is_loopback_text(std::string_view address) { return address.empty() || address.starts_with("127."); }

std::optional<std::string> system_probe(std::chrono::milliseconds /*timeout: connect on UDP does not wait*/) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    ::inet_pton(AF_INET, PROBE_TARGET, &target.sin_addr);
    std::optional<std::string> found;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr && local.sin_addr.s_addr != 0) {
            found = std::string(text);
        }
    }
    ::close(fd);
    return found;
}

std::optional<std::string> host_name_address() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (addrinfo* entry = list; entry != nullptr && !found; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr && !is_loopback_text(text))
            found = std::string(text);
    }
    ::freeaddrinfo(list);
    return found;
}

// The host name's address, looked up once on a thread of its own: a lookup can wait seconds on a
// resolver, and the links are built on the event loop.
struct HostNameSlot {
    std::once_flag started;
    std::mutex mutex;
    std::optional<std::string> address;
};

HostNameSlot& host_name_slot() {
    static HostNameSlot slot;
    return slot;
}

std::optional<std::string> cached_host_name_address() {
    std::lock_guard lock(host_name_slot().mutex);
    return host_name_slot().address;
}

}  // namespace

void start_host_name_lookup() {
    std::call_once(host_name_slot().started, [] {
        std::thread([] {
            auto found = host_name_address();
            std::lock_guard lock(host_name_slot().mutex);
            host_name_slot().address = std::move(found);
        }).detach();
    });
}

void set_served_frontend_port(unsigned short port) { served_port.store(port); }

unsigned short frontend_port() {
    unsigned short port = served_port.load();
    return port != 0 ? port : DEV_FRONTEND_PORT;
}

void set_lan_probe(LanProbe probe) {
    std::lock_guard lock(probe_slot().mutex);
    probe_slot().probe = std::move(probe);
}

std::optional<std::string> probe_lan_ip(std::chrono::milliseconds timeout) {
    LanProbe probe;
    {
        std::lock_guard lock(probe_slot().mutex);
        probe = probe_slot().probe;
    }
    try {
        auto found = probe ? probe(timeout) : system_probe(timeout);
        if (found && !is_loopback_text(*found)) return found;
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::string> banner_lan_ip() {
    if (auto configured = env_nonempty("QUORVANE_LAN_ADDRESS"); configured && !text::trim(*configured).empty())
        return std::string(text::trim(*configured));
    return probe_lan_ip();
}

std::string detect_lan_ip() {
    if (auto found = banner_lan_ip()) return *found;
    bool system_in_use = false;
    {
        std::lock_guard lock(probe_slot().mutex);
        system_in_use = !probe_slot().probe;
    }
    // A replaced probe stands for the whole machine, so the host-name lookup must not second-guess it.
    if (system_in_use) {
        if (auto found = cached_host_name_address()) return *found;
    }
    return std::string(LOOPBACK_FALLBACK);
}

std::string frontend_url_on(std::string_view host, std::string_view path) {
    return fmt::format("http://{}:{}{}", host, frontend_port(), path);
}

std::string frontend_url(std::string_view path) { return frontend_url_on(detect_lan_ip(), path); }

std::string session_deep_link(std::string_view session_id) {
    return frontend_url(fmt::format("/m/sessions/{}", session_id));
}

}  // namespace qv::runtime
