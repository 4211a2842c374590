#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/DeviceTypes.h"

namespace kora {

// Twelve upper-case hexadecimal digits, no separators.
std::string FormatMac(const MacAddress& mac);
// Exactly twelve hexadecimal digits (either case); nothing else.
std::optional<MacAddress> ParseMac(std::string_view text);

}  // namespace kora
