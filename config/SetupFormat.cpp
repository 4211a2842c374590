/*
 * Converts MAC addresses to and from bare hexadecimal text; ParseMac turns what FormatMac wrote
 * back into the same six bytes.
 */
#include "config/SetupFormat.h"

#include <cstdio>

namespace kora {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string FormatMac(const MacAddress& m) {
    // Twelve digits and the terminating zero.
    char text[13];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text;
}

std::optional<MacAddress> ParseMac(std::string_view text) {
    if (text.size() != 12) {
        return std::nullopt;
    }
    MacAddress mac{};
    for (size_t i = 0; i < 6; ++i) {
        int high = HexDigit(text[2 * i]);
        int low = HexDigit(text[2 * i + 1]);
        // Tested before the sum, because a -1 would still give some byte value.
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "1B" gives 1 and 11, so 1 * 16 + 11 = 27.
        mac[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return mac;
}

}  // namespace kora
