#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kora {

// Device texts (names, versions) are at most `field` bytes, ended by the first zero byte.
// They are shown as UTF-8 when they are valid UTF-8 after dropping an incomplete sequence at
// the very end, else byte by byte as Latin-1. Overlong forms, surrogates and code points past
// U+10FFFF are not valid. The result is always valid UTF-8; reads at most `field` bytes.
std::string DecodeDeviceText(const uint8_t* bytes, size_t field);

// A text to send to a device: UTF-8, ended at its first zero byte, cut at `field` bytes on a
// character boundary (never inside a sequence), zero-padded to exactly `field` bytes. Bytes of
// `utf8` that do not form a valid sequence are kept one by one.
std::vector<uint8_t> EncodeDeviceText(std::string_view utf8, size_t field);

}  // namespace kora
