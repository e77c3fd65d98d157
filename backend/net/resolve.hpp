// Name resolution for callers that must see every address of a host before connecting to it.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "backend/net/asio.hpp"
#include "backend/net/errors.hpp"

namespace qv {

// Every distinct address `host` resolves to (IPv4 and IPv6, whether or not this machine has a route
// for that family), in the resolver's order. Literal addresses, in every form the system resolver
// accepts (e.g. "2130706433" or "0x7f.1"), come back as the address they denote. The lookup runs off
// the loop. Throws ResolveError when the name does not resolve.
awaitable<std::vector<asio::ip::address>> resolve_all(std::string host);

}  // namespace qv
