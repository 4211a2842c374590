#include "common/TerminalText.h"

#include <cstdint>
#include <cstdio>

namespace kora {

namespace {

void AppendEscape(std::string& out, const char* format, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

// Bytes of the valid UTF-8 sequence at p (at most `avail` bytes), or 0 when it is not one.
// The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
size_t SequenceLength(const uint8_t* p, size_t avail) {
    const uint8_t lead = p[0];
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (length > avail) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const uint8_t lowest = i == 1 ? low : 0x80;
        const uint8_t highest = i == 1 ? high : 0xBF;
        if (p[i] < lowest || p[i] > highest) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string Printable(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const size_t length = SequenceLength(p + i, n - i);
        if (length == 0) {
            AppendEscape(out, "\\x%02x", p[i]);
            ++i;
        } else if (length == 1 && (p[i] < 0x20 || p[i] == 0x7F)) {
            AppendEscape(out, "\\x%02x", p[i]);
            ++i;
        } else if (length == 2 && p[i] == 0xC2 && p[i + 1] <= 0x9F) {
            // C2 80..C2 9F encode U+0080..U+009F.
            AppendEscape(out, "\\u%04x", p[i + 1]);
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace kora
