// Untrusted bytes from the network and from devices: the frame parser (both instances, many
// chunkings), CompleteFrameSize and the device text decoder. Each area has a function of its
// own; the reply decoders of the command set join as further areas.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/DeviceText.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/Scan.h"
#include "link/FrameCodec.h"

namespace {

using kora::CommandSet;
using kora::FrameParser;

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// One frame that ended: how, with what, and at which offset of the input.
struct Ended {
    int result;
    int code;
    std::vector<uint8_t> payload;
    size_t end;

    bool operator==(const Ended&) const = default;
};

// Checks one call's contract and, for a good frame, that it re-encodes to the very bytes it
// was parsed from (which end at `end` of the input).
void CheckCall(const FrameParser& parser, int ret, int n, int used, const CommandSet& out,
               const uint8_t* data, size_t end) {
    const auto state = parser.state();
    Check(state == FrameParser::Hunting || state == FrameParser::Header ||
          state == FrameParser::Payload);
    Check(ret == 0 || ret == 1);
    Check(used >= 0 && used <= n);
    if (ret == 0) {
        Check(used == n);
        return;
    }
    if (out.result != kora::kParseGood) {
        Check(out.payload.empty());
        Check(out.result <= kora::kParsePayloadChecksum);
        return;
    }
    kora::CommandStream stream;
    Check(kora::EncodeCommand(out, stream) == 0);
    const size_t frameSize = stream.bytes.size();
    Check(frameSize <= end);
    Check(std::memcmp(stream.bytes.data(), data + end - frameSize, frameSize) == 0);
}

// Chunk sizes: 0 = whole input, 1 = byte by byte, otherwise sizes taken from the input's own
// bytes starting at `variant`.
std::vector<int> Chunking(const uint8_t* data, size_t size, int variant) {
    std::vector<int> sizes;
    size_t left = size;
    size_t k = static_cast<size_t>(variant);
    while (left > 0) {
        int chunk = static_cast<int>(left);
        if (variant == 1) {
            chunk = 1;
        } else if (variant > 1) {
            chunk = 1 + data[k++ % size] % (variant * 8);
        }
        chunk = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunk), left));
        sizes.push_back(chunk);
        left -= static_cast<size_t>(chunk);
    }
    return sizes;
}

// A feed of the whole input through one instance, chunk by chunk, frame after frame.
struct Feed {
    Feed(int side, std::vector<int> chunks) : tcpSide(side), sizes(std::move(chunks)) {}

    int tcpSide;
    std::vector<int> sizes;
    size_t next = 0;   // next chunk
    size_t start = 0;  // input offset of that chunk
    std::vector<Ended> ended;

    bool Done() const { return next == sizes.size(); }

    void Step(kora::FrameParsers& parsers, const uint8_t* data, int idleTime) {
        const int n = sizes[next];
        int pos = 0;
        do {
            CommandSet out;
            int used = -1;
            const int rem = n - pos;
            const int ret = parsers.ParseFrame(tcpSide, data + start + pos, rem,
                                               pos == 0 ? idleTime : 0, out, used);
            const size_t end = start + static_cast<size_t>(pos + used);
            CheckCall(parsers.Instance(tcpSide), ret, rem, used, out, data, end);
            if (ret == 1) {
                ended.push_back({out.result, out.code, out.payload, end});
            }
            pos += used;
        } while (pos < n);
        start += static_cast<size_t>(n);
        ++next;
    }
};

// The frames found do not depend on how the bytes were cut, and the two instances share
// nothing: both are fed at once, interleaved, with different cuts.
void FuzzFrameParser(const uint8_t* data, size_t size) {
    kora::FrameParsers parsers;
    parsers.InitFrameParsers(kora::kDefaultStaleLimit);
    Feed reference{1, Chunking(data, size, 0)};
    while (!reference.Done()) {
        reference.Step(parsers, data, 0);
    }
    parsers.ResetFrameParser(1);

    for (int variant = 1; variant <= 4; ++variant) {
        Feed tcp{1, Chunking(data, size, variant)};
        Feed udp{0, Chunking(data, size, variant + 3)};
        while (!tcp.Done() || !udp.Done()) {
            if (!tcp.Done()) {
                tcp.Step(parsers, data, 0);
            }
            if (!udp.Done()) {
                udp.Step(parsers, data, 0);
            }
        }
        Check(tcp.ended == reference.ended);
        Check(udp.ended == reference.ended);
        parsers.ResetFrameParser(0);
        parsers.ResetFrameParser(1);
    }

    // With silences between chunks only the call contract holds.
    Feed stale{0, Chunking(data, size, 2)};
    while (!stale.Done()) {
        const int idle = size > 0 ? data[stale.next % size] * 40 : 0;
        stale.Step(parsers, data, idle);
    }

    // The link stops reading where the first frame ends.
    const int complete = kora::CompleteFrameSize(data, static_cast<int>(size));
    Check(complete >= 0 && static_cast<size_t>(complete) <= size);
    if (complete == 0) {
        Check(reference.ended.empty());
    } else {
        Check(!reference.ended.empty() && reference.ended[0].end == static_cast<size_t>(complete));
    }
}

// Whatever a device sends as a name shows as valid UTF-8 (which decodes as itself), and a
// name sent back is cut on a character boundary.
void FuzzDeviceText(const uint8_t* data, size_t size) {
    const size_t field = std::min<size_t>(size, 32);
    const std::string shown = kora::DecodeDeviceText(data, field);
    Check(shown.size() <= field * 2);
    const auto* shownBytes = reinterpret_cast<const uint8_t*>(shown.data());
    Check(kora::DecodeDeviceText(shownBytes, shown.size()) == shown);

    const std::vector<uint8_t> sent = kora::EncodeDeviceText(shown, 32);
    Check(sent.size() == 32);
    const std::string again = kora::DecodeDeviceText(sent.data(), sent.size());
    Check(shown.compare(0, again.size(), again) == 0);
}

// A scan reply payload of any length: filed only when it holds a whole record of a known kind,
// and then as exactly its first 44 bytes (the payload sits in a block of its own size, so a
// read past its end is caught).
void FuzzScanReply(const uint8_t* data, size_t size) {
    kora::DeviceInfoDb db;
    kora::CommandSet reply;
    reply.code = kora::kScanReplyCode;
    reply.payload.assign(data, data + size);
    kora::HandleScanReply(db, reply);
    kora::DeviceList rx;
    kora::DeviceList tx;
    db.CopyDeviceList(kora::kKindRx, &rx);
    db.CopyDeviceList(kora::kKindTx, &tx);
    if (size < 44 || data[40] > kora::kKindTx) {
        Check(rx.count() == 0 && tx.count() == 0);
        return;
    }
    const kora::DeviceList& filed = data[40] == kora::kKindRx ? rx : tx;
    Check(filed.count() == 1 && rx.count() + tx.count() == 1);
    const kora::DeviceInfo& d = filed.items[0];
    Check(std::memcmp(d.deviceName.data(), data, 32) == 0);
    Check(std::memcmp(d.deviceIp.data(), data + 32, 4) == 0);
    Check(d.infoWord1 == (data[36] << 8 | data[37]));
    Check(d.infoWord2 == (data[38] << 8 | data[39]));
    Check(d.deviceKind == data[40]);
    Check(std::memcmp(d.infoBytes.data(), data + 41, 3) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    FuzzFrameParser(data, size);
    FuzzDeviceText(data, size);
    FuzzScanReply(data, size);
    return 0;
}
