// Which network addresses a model-chosen URL may reach: only globally routable unicast addresses.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace qv {

// True when `address` is globally reachable: not private, loopback, link-local, multicast,
// unspecified, reserved, documentation or any other special-purpose block. IPv6 forms that carry an
// IPv4 address (IPv4-mapped, IPv4-compatible, NAT64, 6to4) are judged by that IPv4 address; Teredo,
// whose embedded address says nothing about where packets go, is never public.
bool is_public_address(const boost::asio::ip::address& address);

// The address a host text denotes when it is a literal, in every form the system resolver accepts
// ("127.0.0.1", "2130706433", "0x7f.1", "0", "[::1]", "fe80::1%eth0"); nothing for a name.
std::optional<boost::asio::ip::address> literal_address(std::string_view host);

}  // namespace qv
