#include "link/FrameCodec.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kora {

namespace {

// Header bytes as the parser stores them: the start byte is not kept.
constexpr int kHeaderBytes = 5;

void FreeBlock(std::vector<uint8_t>& block) {
    // clear() would keep the capacity; swapping with an empty temporary releases the memory at
    // once.
    std::vector<uint8_t>().swap(block);
}

// Index of the first start byte in bytes[from, n), or n when there is none.
int FindStart(const uint8_t* bytes, int from, int n) {
    // `from` must not exceed `n`, or the difference would become a huge size. Equal values are
    // fine: nothing is searched and `n` comes back.
    const void* found = std::memchr(bytes + from, kFrameStart, static_cast<size_t>(n - from));
    return found ? static_cast<int>(static_cast<const uint8_t*>(found) - bytes) : n;
}

}  // namespace

uint8_t Sum8(const uint8_t* bytes, int count) {
    uint8_t sum = 0;
    if (bytes == nullptr) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        // The cast keeps the low 8 bits: 0xFF + 0x02 gives 0x01.
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum;
}

int EncodeCommand(const CommandSet& set, CommandStream& stream) {
    return EncodeCommand(set.code, set.payload, stream);
}

int EncodeCommand(int code, std::span<const uint8_t> payload, CommandStream& stream) {
    if (payload.size() > static_cast<size_t>(kMaxFramePayload)) {
        return 1;
    }
    const int length = static_cast<int>(payload.size());
    std::vector<uint8_t> block(static_cast<size_t>(length) + kFrameOverhead);
    const int lengthField = length + 1;
    block[0] = kFrameStart;
    block[1] = static_cast<uint8_t>(code >> 8);
    block[2] = static_cast<uint8_t>(code);
    block[3] = static_cast<uint8_t>(lengthField >> 8);
    block[4] = static_cast<uint8_t>(lengthField);
    block[5] = Sum8(&block[1], 4);
    if (length > 0) {
        std::memcpy(&block[kFrameHeaderSize], payload.data(), static_cast<size_t>(length));
    }
    block.back() = Sum8(payload.data(), length);
    stream.bytes = std::move(block);
    return 0;
}

void FreeCommandStream(CommandStream& stream) {
    FreeBlock(stream.bytes);
}

int CompleteFrameSize(const uint8_t* bytes, int n) {
    if (bytes == nullptr || n <= 0) {
        return 0;
    }
    const int start = FindStart(bytes, 0, n);
    // Also covers a missing start byte: `start` is then `n` and the difference 0.
    if (n - start < kFrameHeaderSize) {
        return 0;
    }
    const uint8_t* header = bytes + start + 1;
    const int headerEnd = start + kFrameHeaderSize;
    // With a wrong sum the length cannot be relied on, so waiting for that many bytes might never
    // end.
    if (Sum8(header, 4) != header[4]) {
        return headerEnd;
    }
    const int lengthField = header[2] * 256 + header[3];
    if (lengthField == 0) {
        return headerEnd;
    }
    // With two stray bytes in front, `headerEnd` is 8; a length field of 4 then needs 12 bytes,
    // and 12 is returned. The payload checksum is left to the parser.
    return n - headerEnd >= lengthField ? headerEnd + lengthField : 0;
}

void FrameParser::Init(int staleLimit) {
    *this = FrameParser();
    Reset();
    // Must follow the assignment above, which puts the default limit back.
    staleLimit_ = staleLimit;
}

// The stale limit survives, so a parser stays configured from frame to frame. Old header bytes may
// stay too, as a zero count makes the next header overwrite them.
void FrameParser::Reset() {
    state_ = Hunting;
    headerCount_ = 0;
    FreeBlock(payload_);
    payloadLength_ = 0;
    payloadReceived_ = 0;
}

void FrameParser::CheckHeader(CommandSet& out) {
    if (Sum8(header_, 4) != header_[4]) {
        out.code = kHeaderChecksumCode;
        out.result = kParseHeaderChecksum;
        state_ = Failed;
        return;
    }
    // Held back until the payload has passed its check, so a frame that fails later leaves the
    // caller's code alone.
    command_ = header_[0] * 256 + header_[1];
    payloadLength_ = header_[2] * 256 + header_[3];
    if (payloadLength_ == 0) {
        out.result = kParseNoPayload;
        state_ = Failed;
        return;
    }
    // The one block of the frame (at most 64 KiB): filled once, handed to the caller without
    // another copy.
    payload_.resize(static_cast<size_t>(payloadLength_));
    state_ = Payload;
}

void FrameParser::CheckPayload(CommandSet& out) {
    // At least 0, since CheckHeader() has already turned away a zero length. For a length field of
    // 1, the lone checksum byte must be 0.
    const int dataLength = payloadLength_ - 1;
    if (Sum8(payload_.data(), dataLength) == payload_[static_cast<size_t>(dataLength)]) {
        state_ = Complete;
    } else {
        out.result = kParsePayloadChecksum;
        state_ = Failed;
    }
}

int FrameParser::Parse(const uint8_t* bytes, int n, int idleTime, CommandSet& out, int& used) {
    // The limit itself counts as stale: with 5000, an idle time of 4999 keeps the partial frame
    // and 5000 drops it.
    if (idleTime >= staleLimit_) {
        Reset();  // a partial frame from before the silence is not continued
    }
    used = 0;
    if (n <= 0 || bytes == nullptr) {
        return 0;
    }
    int pos = 0;
    // HeaderCheck, Complete and Failed need no input and do not test `rem`, so a frame ending
    // exactly at the chunk's end is reported in this call, not the next.
    for (;;) {
        const int rem = n - pos;
        switch (state_) {
            case Hunting: {
                if (rem == 0) {
                    used = pos;
                    return 0;
                }
                pos = FindStart(bytes, pos, n);  // bytes before a start byte are dropped
                if (pos < n) {
                    ++pos;
                    state_ = Header;
                }
                break;
            }
            case Header: {
                if (rem == 0) {
                    used = pos;
                    return 0;
                }
                // Takes what the header still lacks or what the chunk has, whichever is less: with
                // 2 bytes stored and 10 available, it copies 3.
                const int k = std::min(kHeaderBytes - headerCount_, rem);
                std::memcpy(header_ + headerCount_, bytes + pos, static_cast<size_t>(k));
                headerCount_ += k;
                pos += k;
                if (headerCount_ == kHeaderBytes) {
                    state_ = HeaderCheck;
                }
                break;
            }
            case HeaderCheck:
                CheckHeader(out);
                break;
            case Payload: {
                if (rem == 0) {
                    used = pos;
                    return 0;
                }
                // Never copies past this frame, so the bytes of a following one stay unconsumed
                // for the caller.
                const int k = std::min(payloadLength_ - payloadReceived_, rem);
                std::memcpy(payload_.data() + payloadReceived_, bytes + pos,
                            static_cast<size_t>(k));
                payloadReceived_ += k;
                pos += k;
                if (payloadReceived_ == payloadLength_) {
                    CheckPayload(out);
                }
                break;
            }
            case Complete:
                // The results must be moved out before Reset(), which frees the payload block and
                // zeroes its length.
                out.code = command_;
                payload_.resize(static_cast<size_t>(payloadLength_ - 1));  // drop the checksum
                out.payload = std::move(payload_);
                out.result = kParseGood;
                used = pos;
                Reset();
                return 1;
            case Failed:
                // `out` may still carry a payload from an earlier use, which must not pass for
                // this frame's data.
                FreeBlock(out.payload);
                used = pos;
                Reset();
                return 1;
        }
    }
}

void FrameParsers::InitFrameParsers(int staleLimit) {
    tcp_.Init(staleLimit);
    udp_.Init(staleLimit);
}

void FrameParsers::ResetFrameParser(int tcpSide) {
    // The other side's partial frame is kept.
    Instance(tcpSide).Reset();
}

int FrameParsers::ParseFrame(int tcpSide, const uint8_t* bytes, int n, int idleTime,
                             CommandSet& out, int& readPos) {
    return Instance(tcpSide).Parse(bytes, n, idleTime, out, readPos);
}

}  // namespace kora
