// The special-purpose address tables (IANA's IPv4 and IPv6 registries) and the unwrapping of IPv6
// forms that embed an IPv4 address.
#include "backend/tools/address_policy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

namespace qv {

namespace {

struct V4Block {
    std::uint32_t base;
    int bits;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// Every IPv4 block that is not globally reachable, or is reserved for a purpose no web page serves.
constexpr std::array<V4Block, 17> V4_SPECIAL = {{
    {v4(0, 0, 0, 0), 8},        // "this network", unspecified
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local (cloud metadata services live here)
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // IETF protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // former 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, limited broadcast included
    {v4(192, 31, 196, 0), 24},  // AS112 sink
    {v4(192, 175, 48, 0), 24},  // AS112 sink
}};

bool in_v4(std::uint32_t a, const V4Block& block) {
    const std::uint32_t mask = block.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - block.bits);
    return (a & mask) == (block.base & mask);
}

bool public_v4(std::uint32_t a) {
    for (const auto& block : V4_SPECIAL)
        if (in_v4(a, block)) return false;
    return true;
}

using V6Bytes = boost::asio::ip::address_v6::bytes_type;

// Whether the first `bits` bits of `a` equal those of `prefix` (given as its leading bytes).
bool has_prefix(const V6Bytes& a, std::initializer_list<std::uint8_t> prefix, int bits) {
    int i = 0;
    for (std::uint8_t byte : prefix) {
        if (bits <= 0) break;
        const int take = bits >= 8 ? 8 : bits;
        const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - take));
        if ((a[i] & mask) != (byte & mask)) return false;
        bits -= take;
        ++i;
    }
    return bits <= 0;
}

std::uint32_t v4_at(const V6Bytes& a, int offset) {
    return (std::uint32_t(a[offset]) << 24) | (std::uint32_t(a[offset + 1]) << 16) |
           (std::uint32_t(a[offset + 2]) << 8) | std::uint32_t(a[offset + 3]);
}

bool public_v6(const V6Bytes& a) {
    bool zero_head = true;  // the first 80 bits are zero
    for (int i = 0; i < 10; ++i) zero_head = zero_head && a[i] == 0;
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible; :: and ::1 fall in here and are refused as
    // 0.0.0.0/8).
    if (zero_head && a[10] == 0xFF && a[11] == 0xFF) return public_v4(v4_at(a, 12));
    if (zero_head && a[10] == 0 && a[11] == 0) return public_v4(v4_at(a, 12));
    // NAT64 well-known prefix 64:ff9b::/96 carries the IPv4 address in its last 32 bits.
    if (has_prefix(a, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return public_v4(v4_at(a, 12));
    // 6to4 2002::/16 carries it in bits 16 to 48.
    if (has_prefix(a, {0x20, 0x02}, 16)) return public_v4(v4_at(a, 2));
    // Only global unicast 2000::/3 is public at all; inside it, the special blocks.
    if (!has_prefix(a, {0x20}, 3)) return false;
    if (has_prefix(a, {0x20, 0x01, 0x00}, 23)) return false;       // IETF protocol assignments, Teredo included
    if (has_prefix(a, {0x20, 0x01, 0x0D, 0xB8}, 32)) return false;  // documentation
    if (has_prefix(a, {0x3F, 0xFF}, 20)) return false;              // documentation
    if (has_prefix(a, {0x5F, 0x00}, 16)) return false;              // segment routing identifiers
    return true;
}

}  // namespace

bool is_public_address(const boost::asio::ip::address& address) {
    if (address.is_v4()) return public_v4(address.to_v4().to_uint());
    return public_v6(address.to_v6().to_bytes());
}

std::optional<boost::asio::ip::address> literal_address(std::string_view host) {
    std::string text(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    if (text.empty()) return std::nullopt;
    in6_addr six{};
    if (inet_pton(AF_INET6, text.c_str(), &six) == 1) {
        V6Bytes bytes;
        std::copy(six.s6_addr, six.s6_addr + 16, bytes.begin());
        return boost::asio::ip::address_v6(bytes);
    }
    // inet_aton takes the same historic forms the resolver does: octal, hex, fewer than four parts.
    in_addr four{};
    if (inet_aton(text.c_str(), &four) == 1) return boost::asio::ip::address_v4(ntohl(four.s_addr));
    return std::nullopt;
}

}  // namespace qv
