#pragma once

#include <cstdint>
#include <span>

#include "link/DeviceCommands.h"

namespace kora {

// Pure decoders of the command replies, one per reply layout. Each takes the reply payload
// (the data bytes, checksum byte excluded) and the caller's destination. Returns 0 with the
// destination written, or -1 with it untouched: when a status byte or a count says no, or when
// the payload is shorter than the bytes the layout reads. In the latter case `*bytesNeeded`
// (when given) is set to the payload size the layout needed; otherwise it is set to 0.
// Nothing is ever read past the end of `p`.

using ReplyBytes = std::span<const uint8_t>;

// p[1] -> int (13, 15, 17, 21, Rx 259, Rx 261, Tx 267).
int DecodeByteValue(ReplyBytes p, int& out, int* bytesNeeded = nullptr);
// p[0] -> int (Rx 267).
int DecodeFirstByteValue(ReplyBytes p, int& out, int* bytesNeeded = nullptr);
// p[1] * 256 + p[2] (19, Tx 265).
int DecodeWordValue(ReplyBytes p, uint16_t& out, int* bytesNeeded = nullptr);
// p[1] to p[4], big-endian (23).
int DecodeLongValue(ReplyBytes p, uint32_t& out, int* bytesNeeded = nullptr);
// Status p[0] (nonzero fails), then address, netmask, gateway from p[1] (25).
int DecodeIpConfig(ReplyBytes p, IpSetup& out, int* bytesNeeded = nullptr);
// Address, netmask, gateway from p[0], no status byte (41).
int DecodeIpSetupBlock(ReplyBytes p, IpSetup& out, int* bytesNeeded = nullptr);
// p[1] to p[6] (27).
int DecodeMacAddress(ReplyBytes p, MacAddress& out, int* bytesNeeded = nullptr);
// p[0] to p[31] (31, Rx 269).
int DecodeText32(ReplyBytes p, DeviceText32& out, int* bytesNeeded = nullptr);
// p[0] to p[3] (Rx 263).
int DecodeAddress(ReplyBytes p, Ipv4& out, int* bytesNeeded = nullptr);
// p[1] -> Full HD input, p[2] -> HD input (Tx 269); both written or neither.
int DecodeDownscale(ReplyBytes p, int& fullHdOutput, int& hdOutput, int* bytesNeeded = nullptr);
// p[0] to p[31] transmitter version, p[32] to p[63] encoder version (Tx 271).
int DecodeFirmwareVersions(ReplyBytes p, DeviceText32& txVersion, DeviceText32& encoderVersion,
                           int* bytesNeeded = nullptr);
// Status p[0]; head p[1] to p[4]; count p[5]; first entry from p[6]; up to 4 further entries
// (Tx 259). A count of 0 fails after the head was stored; entries beyond the fifth are not read.
int DecodeTx259Record(ReplyBytes p, Tx259Record& out, int* bytesNeeded = nullptr);

}  // namespace kora
