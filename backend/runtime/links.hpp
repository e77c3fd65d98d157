// Links that lead a person to this machine's front end: the machine's LAN address, the port the front
// end is served on, and the deep links built from them (pairing, push messages).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::runtime {

// The front end's development server, used for links while this process serves no built front end.
inline constexpr unsigned short DEV_FRONTEND_PORT = 5173;

// Records that this process serves the built front end on `port` (0: it serves none). Called once the
// server is bound.
void set_served_frontend_port(unsigned short port);

// The port links to the front end use: the bound port when this process serves the built front end,
// else DEV_FRONTEND_PORT.
unsigned short frontend_port();

// Finds the outgoing interface's address (no packet is sent) within `timeout`; nothing when that fails
// or the address is a loopback one. Never throws.
using LanProbe = std::function<std::optional<std::string>(std::chrono::milliseconds timeout)>;

// Replaces the probe (tests); an empty function restores the system's.
void set_lan_probe(LanProbe probe);

// The probe alone (the banner's LAN address): nothing when it fails. Never throws.
std::optional<std::string> probe_lan_ip(std::chrono::milliseconds timeout = std::chrono::milliseconds(200));

// The banner's LAN address: $QUORVANE_LAN_ADDRESS when set and not blank, else the probe alone
// (nothing when it fails: no fallbacks, so the banner leaves the LAN line out). Never throws.
std::optional<std::string> banner_lan_ip();

// Looks up the host name's first non-loopback IPv4 address once, on a thread of its own, for
// detect_lan_ip. Later calls do nothing. Never throws.
void start_host_name_lookup();

// The machine's LAN address for links: $QUORVANE_LAN_ADDRESS when set and not blank (a machine with
// several networks names the one its devices share); else the probe; else the host name's address
// once start_host_name_lookup has found it (only while the system probe is in use); else
// "127.0.0.1". Never throws and never waits on a resolver.
std::string detect_lan_ip();

// "http://<host>:<front-end port><path>"; `path` starts with '/'.
std::string frontend_url_on(std::string_view host, std::string_view path);

// frontend_url_on(detect_lan_ip(), path).
std::string frontend_url(std::string_view path);

// The link that opens a session in the phone view of the front end.
std::string session_deep_link(std::string_view session_id);

}  // namespace qv::runtime
