#pragma once

#include <cstdint>

#include "link/CommandSet.h"

namespace kora {

inline constexpr uint8_t kFrameStart = 0x74;  // 't'
inline constexpr int kFrameOverhead = 7;      // start, code, length, header sum, payload sum

// 8-bit wrapping sum of `count` bytes (0 for none).
uint8_t Sum8(const uint8_t* bytes, int count);

// Encodes `set` (code, payload) into one frame. Returns 0 with `stream` filled; 1 (stream
// untouched) when the frame cannot be built.
int EncodeCommand(const CommandSet& set, CommandStream& stream);
// Releases the stream's bytes; harmless when called twice.
void FreeCommandStream(CommandStream& stream);

// Incremental frame decoder fed byte chunks of any size.
//
// Parse() consumes bytes until a frame ends (returns 1, `out` describes it and `used` counts
// the bytes consumed, skipped leading bytes included) or the chunk is used up (returns 0,
// `used` = n, the partial frame is kept). Bytes after the end of a frame are not consumed.
// On result 1: a good frame sets out.code, out.payload (data bytes), out.result = 0; a wrong
// header checksum sets out.code = 0xFFFF and out.result = 2; a zero length field sets
// out.result = 1; a wrong payload checksum out.result = 3. On every failure out.payload is
// empty and out.code keeps what the caller put there (except 0xFFFF).
// A call with idleTime >= staleLimit drops a partial frame before looking at the chunk.
class FrameParser {
public:
    enum State { Hunting = 0, Header = 1, HeaderCheck = 2, Payload = 3, Complete = 4, Failed = 5 };

    void Init(int staleLimit);
    void Reset();
    int Parse(const uint8_t* bytes, int n, int idleTime, CommandSet& out, int& used);

    State state() const { return state_; }
    int staleLimit() const { return staleLimit_; }

private:
    State state_ = Hunting;
    uint8_t header_[5] = {};
    int headerCount_ = 0;
    int command_ = 0;
    std::vector<uint8_t> payload_;
    int payloadLength_ = 0;
    int payloadReceived_ = 0;
    int staleLimit_ = 0;
};

// The link's two parser instances, chosen by tcpSide: nonzero the TCP side (replies to
// commands), zero the UDP side (scan replies).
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
