#include "common/DeviceText.h"

#include <cstring>

namespace kora {

namespace {

enum class Sequence { Valid, Truncated, Invalid };

struct Scan {
    Sequence kind;
    size_t length;  // bytes of a valid sequence
};

bool InRange(uint8_t b, uint8_t low, uint8_t high) {
    return b >= low && b <= high;
}

// Checks the UTF-8 sequence starting at p with `avail` bytes left. The second byte's range
// depends on the lead byte: that is what rules out overlong forms, surrogates (ED A0..BF) and
// code points past U+10FFFF.
Scan CheckSequence(const uint8_t* p, size_t avail) {
    const uint8_t lead = p[0];
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead < 0x80) {
        return {Sequence::Valid, 1};
    } else if (InRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (InRange(lead, 0xE1, 0xEF)) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;
    } else if (InRange(lead, 0xF1, 0xF3)) {
        length = 4;
    } else {
        return {Sequence::Invalid, 0};
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= avail) {
            return {Sequence::Truncated, 0};
        }
        const bool ok = i == 1 ? InRange(p[i], low, high) : InRange(p[i], 0x80, 0xBF);
        if (!ok) {
            return {Sequence::Invalid, 0};
        }
    }
    return {Sequence::Valid, length};
}

// Length of the UTF-8 text in p[0, n) without an incomplete sequence at its very end, or
// n + 1 when the text is not valid UTF-8.
size_t ValidUtf8Length(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const Scan s = CheckSequence(p + i, n - i);
        if (s.kind == Sequence::Truncated) {
            return i;
        }
        if (s.kind == Sequence::Invalid) {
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
        const Scan s = CheckSequence(p + end, n - end);
        const size_t length = s.kind == Sequence::Valid ? s.length : 1;
        if (end + length > field) {
            break;
        }
        end += length;
    }
    if (end > 0) {
        std::memcpy(out.data(), p, end);
    }
    return out;
}

}  // namespace kora
