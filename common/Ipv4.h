#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kora {

// IPv4 address as it travels and is stored: first octet first (192.168.1.10 = C0 A8 01 0A).
using Ipv4 = std::array<uint8_t, 4>;

// "%u.%u.%u.%u", first octet first.
std::string FormatIpv4(const Ipv4& address);
// Exactly four decimal octets 0-255 (one to three digits each) joined by dots; nothing else.
std::optional<Ipv4> ParseIpv4(std::string_view text);

// The socket address of `address`:`port`, and back.
sockaddr_in ToSockaddr(const Ipv4& address, uint16_t port);
Ipv4 ToIpv4(const sockaddr_in& address);

}  // namespace kora
