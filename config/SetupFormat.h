#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "link/CommandSet.h"
#include "link/DeviceCommands.h"

namespace kora {

// "%u.%u.%u.%u", first octet first.
std::string FormatIpv4(const Ipv4& address);
// Exactly four decimal octets 0-255 (one to three digits each) joined by dots; nothing else.
std::optional<Ipv4> ParseIpv4(std::string_view text);

// Twelve upper-case hexadecimal digits, no separators.
std::string FormatMac(const MacAddress& mac);
// Exactly twelve hexadecimal digits (either case); nothing else.
std::optional<MacAddress> ParseMac(std::string_view text);

}  // namespace kora
