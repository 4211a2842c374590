/*
 * Turns the raw payload of a device reply into typed values, one fixed byte layout per function.
 * Each decoder first zeroes the caller's needed-size slot, then checks the payload length through
 * Holds, and copies bytes only once that check has passed. The copy helpers check nothing
 * themselves and rely on this order. No state is kept between calls.
 */
#include "link/ReplyDecoders.h"

#include <algorithm>
#include <cstddef>

namespace kora {

namespace {

constexpr size_t kTextField = 32;
constexpr size_t kTx259EntrySize = 128;
// One status byte, four head bytes and the count byte come before the first entry.
constexpr size_t kTx259FirstEntry = 6;
constexpr int kTx259MaxFurther = 4;

// True when `p` holds at least `size` bytes; otherwise records what was needed.
bool Holds(ReplyBytes p, size_t size, int* bytesNeeded) {
    if (p.size() >= size) {
        return true;
    }
    if (bytesNeeded != nullptr) {
        *bytesNeeded = static_cast<int>(size);
    }
    return false;
}

// Has to run before Holds, which writes only on failure: a size left from an earlier call would
// otherwise survive a success or a refusal.
void ClearNeeded(int* bytesNeeded) {
    if (bytesNeeded != nullptr) {
        *bytesNeeded = 0;
    }
}

// N comes from the destination array, so resizing that type changes how many bytes are read; the
// caller's Holds must cover offset + N.
template <size_t N>
void CopyAt(ReplyBytes p, size_t offset, std::array<uint8_t, N>& out) {
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

void CopyIpSetup(ReplyBytes p, size_t offset, IpSetup& out) {
    CopyAt(p, offset, out.ipAddress);
    CopyAt(p, offset + 4, out.netmask);
    CopyAt(p, offset + 8, out.gateway);
}

}  // namespace

int DecodeByteValue(ReplyBytes p, int& out, int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    if (!Holds(p, 2, bytesNeeded)) {
        return -1;
    }
    out = p[1];
    return 0;
}

int DecodeFirstByteValue(ReplyBytes p, int& out, int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    if (!Holds(p, 1, bytesNeeded)) {
        return -1;
    }
    out = p[0];
    return 0;
}

int DecodeWordValue(ReplyBytes p, uint16_t& out, int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    if (!Holds(p, 3, bytesNeeded)) {
        return -1;
    }
    // High byte first: 1 and 44 give 300. The largest result, 65535, still fits, so the cast loses
    // nothing.
    out = static_cast<uint16_t>(p[1] * 256 + p[2]);
    return 0;
}

int DecodeLongValue(ReplyBytes p, uint32_t& out, int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    if (!Holds(p, 5, bytesNeeded)) {
        return -1;
    }
    // Each byte is widened before its shift; as a plain int, a first byte of 128 or more would
    // reach the sign bit.
    out = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
    return 0;
}

int DecodeIpConfig(ReplyBytes p, IpSetup& out, int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    // The status byte is judged first: a refusal needs no further bytes.
    if (!Holds(p, 1, bytesNeeded) || p[0] != 0 || !Holds(p, 13, bytesNeeded)) {
        return -1;
    }
    CopyIpSetup(p, 1, out);
    return 0;
}

int DecodeIpSetupBlock(ReplyBytes p, IpSetup& out, int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    if (!Holds(p, 12, bytesNeeded)) {
        return -1;
    }
    CopyIpSetup(p, 0, out);
    return 0;
}

int DecodeMacAddress(ReplyBytes p, MacAddress& out, int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    if (!Holds(p, 7, bytesNeeded)) {
        return -1;
    }
    CopyAt(p, 1, out);
    return 0;
}

int DecodeText32(ReplyBytes p, DeviceText32& out, int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    if (!Holds(p, kTextField, bytesNeeded)) {
        return -1;
    }
    CopyAt(p, 0, out);
    return 0;
}

int DecodeAddress(ReplyBytes p, Ipv4& out, int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    if (!Holds(p, 4, bytesNeeded)) {
        return -1;
    }
    CopyAt(p, 0, out);
    return 0;
}

int DecodeDownscale(ReplyBytes p, int& fullHdOutput, int& hdOutput, int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    if (!Holds(p, 3, bytesNeeded)) {
        return -1;
    }
    fullHdOutput = p[1];
    hdOutput = p[2];
    return 0;
}

int DecodeFirmwareVersions(ReplyBytes p, DeviceText32& txVersion, DeviceText32& encoderVersion,
                           int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    if (!Holds(p, 2 * kTextField, bytesNeeded)) {
        return -1;
    }
    CopyAt(p, 0, txVersion);
    CopyAt(p, kTextField, encoderVersion);
    return 0;
}

int DecodeTx259Record(ReplyBytes p, Tx259Record& out, int* bytesNeeded) {
    ClearNeeded(bytesNeeded);
    // The size is reported in stages: an empty payload asks for 1 byte, an accepted but short one
    // for 6, and the full size follows once the count is known.
    if (!Holds(p, 1, bytesNeeded) || p[0] != 0 || !Holds(p, kTx259FirstEntry, bytesNeeded)) {
        return -1;
    }
    const int count = p[5];
    if (count == 0) {
        // An empty list fails the command, but the head has been taken by then.
        CopyAt(p, 1, out.head);
        return -1;
    }
    // The count includes the first entry: 3 gives 2 further entries and 6 + 128 * 3 = 390 bytes,
    // while 9 is capped at 4 further and 646 bytes.
    const int further = std::min(count - 1, kTx259MaxFurther);
    const size_t needed = kTx259FirstEntry + kTx259EntrySize * static_cast<size_t>(further + 1);
    if (!Holds(p, needed, bytesNeeded)) {
        return -1;
    }
    CopyAt(p, 1, out.head);
    CopyAt(p, kTx259FirstEntry, out.firstEntry);
    for (int k = 0; k < further; ++k) {
        CopyAt(p, kTx259FirstEntry + kTx259EntrySize * static_cast<size_t>(k + 1),
               out.furtherEntries[static_cast<size_t>(k)]);
    }
    // Holds the number copied, not the device's count; slots past it keep their previous contents.
    out.furtherCount = further;
    return 0;
}

}  // namespace kora
