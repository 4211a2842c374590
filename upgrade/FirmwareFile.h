#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kora {

// Images are sized in signed 32-bit counts on the wire, so 2 GiB and more cannot be sent.
inline constexpr int64_t kMaxFirmwareFileSize = INT32_MAX;

// Reads a firmware file whole. Returns true with `image` holding every byte of it, or false
// with `image` empty and `problem` one readable sentence naming the file and the reason: it
// cannot be opened, is not a regular file, is 2 GiB or larger, cannot be held in memory, or
// cannot be read whole (a read error, or the file changed its length while being read).
bool ReadFirmwareFile(const std::string& path, std::vector<uint8_t>& image, std::string& problem);

}  // namespace kora
