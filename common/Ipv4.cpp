/*
 * Turns IPv4 addresses into dotted text and socket addresses and back, keeping the octets in
 * network order throughout.
 */
#include "common/Ipv4.h"

#include <cstdio>
#include <cstring>

namespace kora {

std::string FormatIpv4(const Ipv4& a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

std::optional<Ipv4> ParseIpv4(std::string_view text) {
    Ipv4 address{};
    size_t pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return std::nullopt;
            }
            ++pos;
        }
        int value = 0;
        int digits = 0;
        // A fourth digit is taken so that 1234 fails the digit count below; stopping there also
        // keeps value far from overflow.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return std::nullopt;
        }
        address[octet] = static_cast<uint8_t>(value);
    }
    // Refuses anything after the fourth octet, such as a trailing dot.
    if (pos != text.size()) {
        return std::nullopt;
    }
    return address;
}

sockaddr_in ToSockaddr(const Ipv4& address, uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // s_addr is in network order, as the array is, so the bytes are copied without htonl.
    std::memcpy(&out.sin_addr.s_addr, address.data(), 4);
    return out;
}

Ipv4 ToIpv4(const sockaddr_in& address) {
    Ipv4 out{};
    std::memcpy(out.data(), &address.sin_addr.s_addr, 4);
    return out;
}

}  // namespace kora
