#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "link/CommandSet.h"

// The device's own reading and writing of envelopes and frames. Kept apart from the host's
// codec on purpose: the simulator is the other end of the wire and checks the host's bytes
// by its own reading of the format.
namespace kora::sim::internal {

inline constexpr uint8_t kFrameStartByte = 0x74;
inline constexpr size_t kFrameHeaderSize = 6;  // start, code, length, header sum
inline constexpr size_t kEnvelopeHeader = 14;  // "KORA_CMD", address, port
inline constexpr size_t kMaxEnvelope = 9000;

uint8_t Sum(const uint8_t* bytes, size_t count);

// start, code (BE16), payload size + 1 (BE16), header sum, payload, payload sum.
std::vector<uint8_t> EncodeFrame(int code, const std::vector<uint8_t>& payload);

struct Request {
    Ipv4 host{};
    uint16_t port = 0;
    int code = 0;
    std::vector<uint8_t> payload;
};

// The size the envelope that starts `bytes` will have once complete: 0 while its header is
// not all here yet, -1 when what is here already cannot be a good envelope.
long ExpectedEnvelopeSize(const uint8_t* bytes, size_t count);

// Why bytes that are all there will be hold no request.
enum class BadInput : uint8_t {
    kEnvelope,  // not the envelope's magic, or cut short before the end of its frame
    kFrame,     // an envelope whose frame is bad: start byte, header or payload sum, length
};

// One envelope holding one good frame at its start; bytes after the frame are ignored.
// Anything else (foreign magic, checksums, truncation) yields nothing, and `why` (if given)
// says which part is at fault.
std::optional<Request> ParseEnvelope(const uint8_t* bytes, size_t count, BadInput* why = nullptr);

// The reply address and port of an envelope whose header (magic, address, port) is here.
bool EnvelopeReplyAddress(const uint8_t* bytes, size_t count, Ipv4* host, uint16_t* port);

}  // namespace kora::sim::internal
