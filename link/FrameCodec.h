#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "link/CommandSet.h"

namespace kora {

inline constexpr uint8_t kFrameStart = 0x74;  // 't'
inline constexpr int kFrameOverhead = 7;      // start, code, length, header sum, payload sum
inline constexpr int kFrameHeaderSize = 6;    // start, code, length, header sum
// Idle measure after which a partial frame is dropped (start-up's value).
inline constexpr int kDefaultStaleLimit = 5000;

// 8-bit wrapping sum of `count` bytes (0 for none or a null pointer).
uint8_t Sum8(const uint8_t* bytes, int count);

// The largest payload a frame can carry: its length field (data + 1) is 16 bits.
inline constexpr int kMaxFramePayload = 0xFFFF - 1;

// Encodes `set` (code, payload) into one frame of payload size + 7 bytes. Returns 0 with
// `stream` filled; 1 (stream untouched) when the payload is larger than a frame can carry.
// Only the low 16 bits of the code go on the wire (the envelope further limits a frame to
// 8986 bytes).
[[nodiscard]] int EncodeCommand(const CommandSet& set, CommandStream& stream);
// The same for a code and a payload held elsewhere (copied once, into the frame).
[[nodiscard]] int EncodeCommand(int code, std::span<const uint8_t> payload, CommandStream& stream);
// Releases the stream's bytes; harmless when called twice.
void FreeCommandStream(CommandStream& stream);

// Given the bytes read so far on one connection, the number of bytes up to and including the
// end of the first frame once that frame is complete, or 0 while it is not. Leading bytes other
// than 0x74 count towards the result; a header with a wrong checksum or a zero length field ends
// the frame after its 6 header bytes (the parser reports it there).
int CompleteFrameSize(const uint8_t* bytes, int n);

// Incremental frame decoder fed byte chunks of any size. A pure state machine: no I/O, no lock.
//
// Parse() returns
//   1  a frame ended within these bytes; `out` describes it and `used` counts the bytes
//      consumed, skipped leading bytes included. Bytes after the frame are not consumed.
//   0  the chunk was used up (`used` = n) before a frame ended; the partial frame is kept.
//      n <= 0 returns 0 with `used` = 0 and leaves the instance alone.
// On 1, out.result tells which frame ended:
//   0 good:                   out.code, out.payload (data bytes, checksum byte dropped)
//   1 zero length field:      out.code untouched
//   2 wrong header checksum:  out.code = 0xFFFF (start byte and 5 header bytes consumed)
//   3 wrong payload checksum: out.code untouched
// On every failure out.payload is empty. A call with idleTime >= staleLimit drops a partial
// frame before looking at the chunk. Every call returns in Hunting, Header or Payload.
class FrameParser {
public:
    enum State { Hunting = 0, Header = 1, HeaderCheck = 2, Payload = 3, Complete = 4, Failed = 5 };

    // Zeroes the instance, resets it and stores the idle limit.
    void Init(int staleLimit);
    // Drops a partial frame (frees its block) and hunts for a start byte again.
    void Reset();
    int Parse(const uint8_t* bytes, int n, int idleTime, CommandSet& out, int& used);

    State state() const { return state_; }
    int staleLimit() const { return staleLimit_; }

private:
    void CheckHeader(CommandSet& out);
    void CheckPayload(CommandSet& out);

    State state_ = Hunting;
    uint8_t header_[5] = {};
    int headerCount_ = 0;
    int command_ = 0;
    std::vector<uint8_t> payload_;
    int payloadLength_ = 0;
    int payloadReceived_ = 0;
    int staleLimit_ = kDefaultStaleLimit;
};

// The link's two parser instances, chosen by tcpSide: nonzero the TCP side (replies to
// commands), zero the UDP side (scan replies). They share nothing.
class FrameParsers {
public:
    void InitFrameParsers(int staleLimit);
    void ResetFrameParser(int tcpSide);
    int ParseFrame(int tcpSide, const uint8_t* bytes, int n, int idleTime, CommandSet& out,
                   int& readPos);
    FrameParser& Instance(int tcpSide) { return tcpSide ? tcp_ : udp_; }

private:
    FrameParser tcp_;
    FrameParser udp_;
};

}  // namespace kora
