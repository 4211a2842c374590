/*
 * Converts between fixed-size device text fields and UTF-8 strings. Decoding cuts at the first
 * zero byte, then checks the rest sequence by sequence, and one invalid sequence turns the whole
 * text over to Latin-1. Encoding walks the same checker to find the longest cut that fits the
 * field.
 */
#include "common/DeviceText.h"

#include "common/Utf8.h"

#include <cstring>

namespace kora {

namespace {

// Length of the UTF-8 text in p[0, n) without an incomplete sequence at its very end, or
// n + 1 when the text is not valid UTF-8.
size_t ValidUtf8Length(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const Utf8Sequence s = CheckUtf8Sequence(p + i, n - i);
        // Only the end of the bytes cuts a sequence short, so all before i is valid.
        if (s.kind == Utf8Kind::kTruncated) {
            return i;
        }
        if (s.kind == Utf8Kind::kInvalid) {
            return n + 1;
        }
        i += s.length;
    }
    return n;
}

std::string Latin1ToUtf8(const uint8_t* p, size_t n) {
    std::string text;
    text.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 0x80) {
            text += static_cast<char>(p[i]);
        } else {
            // 0xE9 becomes C3 A9: the top two bits go into the lead byte, the low six into the
            // second.
            text += static_cast<char>(0xC0 | (p[i] >> 6));
            text += static_cast<char>(0x80 | (p[i] & 0x3F));
        }
    }
    return text;
}

}  // namespace

std::string DecodeDeviceText(const uint8_t* bytes, size_t field) {
    if (bytes == nullptr || field == 0) {
        return {};
    }
    const void* nul = std::memchr(bytes, 0, field);
    const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) : field;
    const size_t valid = ValidUtf8Length(bytes, n);
    if (valid <= n) {
        return std::string(reinterpret_cast<const char*>(bytes), valid);
    }
    return Latin1ToUtf8(bytes, n);
}

std::vector<uint8_t> EncodeDeviceText(std::string_view utf8, size_t field) {
    std::vector<uint8_t> out(field, 0);
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const size_t nul = utf8.find('\0');
    const size_t n = nul == std::string_view::npos ? utf8.size() : nul;
    size_t end = 0;  // end of the last whole character that fits
    while (end < n) {
        const Utf8Sequence s = CheckUtf8Sequence(p + end, n - end);
        // A byte outside a valid sequence counts as one, so the loop still moves on.
        const size_t length = s.kind == Utf8Kind::kValid ? s.length : 1;
        // With field 32 and end 31, a two-byte character is left out and the last byte stays zero.
        if (end + length > field) {
            break;
        }
        end += length;
    }
    // An empty view may hold a null pointer, which memcpy must not get.
    if (end > 0) {
        std::memcpy(out.data(), p, end);
    }
    return out;
}

}  // namespace kora
