// resolve_all on Asio's resolver, whose getaddrinfo calls run on its own thread, not on the loop.
#include "backend/net/resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

namespace qv {

awaitable<std::vector<asio::ip::address>> resolve_all(std::string host) {
    if (host.empty()) throw ResolveError("Could not resolve an empty host name");
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // No address_configured flag: a host must be judged by all of its addresses, not only by those
    // of the families this machine happens to route.
    auto [ec, results] = co_await resolver.async_resolve(host, "", asio::ip::resolver_base::flags(),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) throw ResolveError("Could not resolve " + host + ": " + ec.message());
    std::vector<asio::ip::address> out;
    for (const auto& entry : results) {
        auto address = entry.endpoint().address();
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    if (out.empty()) throw ResolveError("Could not resolve " + host + ": no addresses");
    co_return out;
}

}  // namespace qv
