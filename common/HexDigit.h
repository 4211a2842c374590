#pragma once

#include <cstdint>

namespace kora {

// The value of one hexadecimal digit: 0-9 for '0'-'9', 10-15 for 'A'-'F' and 'a'-'f', and 0
// for every other byte (the zero byte included).
constexpr int HexDigitValue(uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 0;
}

}  // namespace kora
