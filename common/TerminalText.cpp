#include "common/TerminalText.h"

#include "common/Utf8.h"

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
size_t SequenceLength(const uint8_t* p, size_t avail) {
    const Utf8Sequence sequence = CheckUtf8Sequence(p, avail);
    return sequence.kind == Utf8Kind::kValid ? sequence.length : 0;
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
