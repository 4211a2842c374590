/*
 * Builds the frames a device sends and reads the envelopes a host sends, with no state kept
 * between calls. ParseEnvelope relies on ExpectedEnvelopeSize to check the header and find the
 * full size, and only then checks the payload sum and fills a Request. A caller reading a stream
 * can use ExpectedEnvelopeSize alone to learn how many bytes to wait for.
 */
#include "sim/Wire.h"

#include <cstring>

namespace kora::sim::internal {

namespace {

constexpr char kMagic[8] = {'K', 'O', 'R', 'A', '_', 'C', 'M', 'D'};

}  // namespace

// Adds modulo 256, so F0 + 20 gives 10; a count of 0 gives 0 without reading `bytes`.
uint8_t Sum(const uint8_t* bytes, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum;
}

std::vector<uint8_t> EncodeFrame(int code, const std::vector<uint8_t>& payload) {
    // The length field also counts the payload sum: code 1 with payload 01 becomes 74 00 01 00 02
    // 03 01 01.
    const size_t length = payload.size() + 1;
    std::vector<uint8_t> frame;
    frame.reserve(payload.size() + 7);
    frame.push_back(kFrameStartByte);
    frame.push_back(static_cast<uint8_t>(code >> 8));
    frame.push_back(static_cast<uint8_t>(code));
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length));
    // Covers code and length but not the start byte, so those four bytes must already be in place.
    frame.push_back(Sum(frame.data() + 1, 4));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(Sum(payload.data(), payload.size()));
    return frame;
}

long ExpectedEnvelopeSize(const uint8_t* bytes, size_t count) {
    if (count == 0) {
        return 0;
    }
    // Compares only what has arrived, so foreign bytes are refused from the first one.
    const size_t magic = count < sizeof kMagic ? count : sizeof kMagic;
    if (std::memcmp(bytes, kMagic, magic) != 0) {
        return -1;
    }
    if (count > kEnvelopeHeader && bytes[kEnvelopeHeader] != kFrameStartByte) {
        return -1;
    }
    if (count < kEnvelopeHeader + kFrameHeaderSize) {
        return 0;
    }
    const uint8_t* header = bytes + kEnvelopeHeader;
    if (Sum(header + 1, 4) != header[5]) {
        return -1;
    }
    const size_t length = static_cast<size_t>(header[3]) << 8 | header[4];
    const size_t total = kEnvelopeHeader + kFrameHeaderSize + length;
    // A good frame has at least its payload sum, so length 0 is bad. Length 2 gives 14 + 6 + 2 =
    // 22.
    if (length == 0 || total > kMaxEnvelope) {
        return -1;
    }
    return static_cast<long>(total);
}

std::optional<Request> ParseEnvelope(const uint8_t* bytes, size_t count, BadInput* why) {
    const auto fail = [&](BadInput reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return std::nullopt;
    };
    const long total = ExpectedEnvelopeSize(bytes, count);
    if (total < 0) {
        // Foreign magic, or the frame's start byte, header sum or length.
        const bool magic = count >= sizeof kMagic && std::memcmp(bytes, kMagic, sizeof kMagic) == 0;
        return fail(magic ? BadInput::kFrame : BadInput::kEnvelope);
    }
    if (total == 0 || static_cast<size_t>(total) > count) {
        return fail(BadInput::kEnvelope);
    }
    const uint8_t* header = bytes + kEnvelopeHeader;
    // Cannot wrap below zero, as length 0 was refused above.
    const size_t dataSize = (static_cast<size_t>(header[3]) << 8 | header[4]) - 1;
    const uint8_t* data = header + kFrameHeaderSize;
    if (Sum(data, dataSize) != data[dataSize]) {
        return fail(BadInput::kFrame);
    }
    Request request;
    EnvelopeReplyAddress(bytes, count, &request.host, &request.port);
    request.code = header[1] << 8 | header[2];
    request.payload.assign(data, data + dataSize);
    return request;
}

bool EnvelopeReplyAddress(const uint8_t* bytes, size_t count, Ipv4* host, uint16_t* port) {
    // The size test comes first, so memcmp and the reads below stay inside `bytes`.
    if (count < kEnvelopeHeader || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        return false;
    }
    std::memcpy(host->data(), bytes + 8, 4);
    *port = static_cast<uint16_t>(bytes[12] << 8 | bytes[13]);
    return true;
}

}  // namespace kora::sim::internal
