/*
 * Runs HexDigitValue over the byte values 0 to 255. The 22 digit characters give 0 to 15, with 'B'
 * and 'b' both 11, and other bytes give 0, so 0 alone does not tell '0' from a non-digit.
 */
#include "common/HexDigit.h"

#include <gtest/gtest.h>

#include <string>

namespace kora {
namespace {

TEST(HexDigitValue, DigitsAndBothCasesOfAToF) {
    const std::string upper = "0123456789ABCDEF";
    const std::string lower = "0123456789abcdef";
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(HexDigitValue(static_cast<uint8_t>(upper[static_cast<size_t>(v)])), v);
        EXPECT_EQ(HexDigitValue(static_cast<uint8_t>(lower[static_cast<size_t>(v)])), v);
    }
}

TEST(HexDigitValue, EveryOtherByteIsZero) {
    const std::string digits = "0123456789ABCDEFabcdef";
    for (int b = 0; b < 256; ++b) {
        if (digits.find(static_cast<char>(b)) == std::string::npos) {
            EXPECT_EQ(HexDigitValue(static_cast<uint8_t>(b)), 0) << b;
        }
    }
    // Compiles only while HexDigitValue stays usable in constant expressions.
    static_assert(HexDigitValue('f') == 15 && HexDigitValue('G') == 0);
}

}  // namespace
}  // namespace kora
