#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/Ipv4.h"

namespace kora {

// Reserved reply codes.
inline constexpr int kNoReplyCode = 0xFFFD;
inline constexpr int kDeviceFailureCode = 0xFFFE;
inline constexpr int kHeaderChecksumCode = 0xFFFF;

// Frame parse results written into CommandSet::result.
enum ParseResult : uint8_t {
    kParseGood = 0,
    kParseNoPayload = 1,
    kParseHeaderChecksum = 2,
    kParsePayloadChecksum = 3,
};

// One command as the code sees it; requests and replies use the same type. The payload owns
// its bytes (the frame's checksum byte is not part of it), so nobody has to free anything.
struct CommandSet {
    int code = 0;
    std::vector<uint8_t> payload;
    uint8_t result = 0;

    int length() const { return static_cast<int>(payload.size()); }
};

// One encoded frame.
struct CommandStream {
    std::vector<uint8_t> bytes;

    int count() const { return static_cast<int>(bytes.size()); }
};

}  // namespace kora
