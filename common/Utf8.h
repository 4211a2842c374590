#pragma once

#include <cstddef>
#include <cstdint>

namespace kora {

// What the bytes at a position of a text are, read as UTF-8.
enum class Utf8Kind { kValid, kTruncated, kInvalid };

struct Utf8Sequence {
    Utf8Kind kind;
    size_t length;  // bytes of a valid sequence; 0 otherwise
};

// The UTF-8 sequence starting at `p`, with `avail` (at least 1) bytes left: valid, cut short
// by the end of the bytes, or not UTF-8. Overlong forms, surrogates and code points past
// U+10FFFF are not valid.
Utf8Sequence CheckUtf8Sequence(const uint8_t* p, size_t avail);

}  // namespace kora
