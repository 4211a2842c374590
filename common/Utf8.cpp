#include "common/Utf8.h"

namespace kora {

namespace {

bool InRange(uint8_t b, uint8_t low, uint8_t high) {
    return b >= low && b <= high;
}

}  // namespace

// The second byte's range depends on the lead byte: that is what rules out overlong forms,
// surrogates (ED A0..BF) and code points past U+10FFFF.
Utf8Sequence CheckUtf8Sequence(const uint8_t* p, size_t avail) {
    const uint8_t lead = p[0];
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead < 0x80) {
        return {Utf8Kind::kValid, 1};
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
        return {Utf8Kind::kInvalid, 0};
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= avail) {
            return {Utf8Kind::kTruncated, 0};
        }
        const bool ok = i == 1 ? InRange(p[i], low, high) : InRange(p[i], 0x80, 0xBF);
        if (!ok) {
            return {Utf8Kind::kInvalid, 0};
        }
    }
    return {Utf8Kind::kValid, length};
}

}  // namespace kora
