// Untrusted reply payloads from devices through every reply decoder of the command set. The
// input is the payload (libFuzzer hands it over in a block of exactly its size, so a read past
// its end is caught). Contract checked: 0 or -1; a success never claims more bytes than came;
// a failure leaves the destination as it was, and when it was for want of bytes it says how
// many were needed, more than came.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/ReplyDecoders.h"

namespace {

using kora::ReplyBytes;

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void CheckOutcome(int result, int bytesNeeded, size_t size) {
    Check(result == 0 || result == -1);
    Check(bytesNeeded >= 0);
    if (result == 0) {
        Check(bytesNeeded == 0);
    }
    if (bytesNeeded > 0) {
        Check(static_cast<size_t>(bytesNeeded) > size);
    }
}

// Runs `decode` on a destination filled with a sentinel; a failure must leave it so.
template <typename T, typename Decode>
void Run(ReplyBytes p, Decode decode) {
    T out;
    std::memset(&out, 0xA5, sizeof out);
    T before;
    std::memcpy(&before, &out, sizeof out);
    int needed = -1;
    const int result = decode(p, out, &needed);
    CheckOutcome(result, needed, p.size());
    if (result != 0) {
        Check(std::memcmp(&before, &out, sizeof out) == 0);
    }
}

struct Pair {
    int first;
    int second;
};

struct Versions {
    kora::DeviceText32 tx;
    kora::DeviceText32 encoder;
};

void FuzzFixedLayouts(ReplyBytes p) {
    Run<int>(p, kora::DecodeByteValue);
    Run<int>(p, kora::DecodeFirstByteValue);
    Run<uint16_t>(p, kora::DecodeWordValue);
    Run<uint32_t>(p, kora::DecodeLongValue);
    Run<kora::IpSetup>(p, kora::DecodeIpConfig);
    Run<kora::IpSetup>(p, kora::DecodeIpSetupBlock);
    Run<kora::MacAddress>(p, kora::DecodeMacAddress);
    Run<kora::DeviceText32>(p, kora::DecodeText32);
    Run<kora::Ipv4>(p, kora::DecodeAddress);
    Run<Pair>(p, [](ReplyBytes b, Pair& out, int* needed) {
        return kora::DecodeDownscale(b, out.first, out.second, needed);
    });
    Run<Versions>(p, [](ReplyBytes b, Versions& out, int* needed) {
        return kora::DecodeFirmwareVersions(b, out.tx, out.encoder, needed);
    });
}

// Transmitter 259: the one layout whose length depends on its own bytes, and whose count of 0
// keeps the head although it fails.
void FuzzTx259(ReplyBytes p) {
    kora::Tx259Record record;
    std::memset(&record, 0xA5, sizeof record);
    kora::Tx259Record before;
    std::memcpy(&before, &record, sizeof record);
    int needed = -1;
    const int result = kora::DecodeTx259Record(p, record, &needed);
    CheckOutcome(result, needed, p.size());
    if (result == 0) {
        Check(record.furtherCount >= 0 && record.furtherCount <= 4);
        Check(p.size() >= 6 + 128 * static_cast<size_t>(record.furtherCount + 1));
        Check(record.furtherCount == std::min(p[5] - 1, 4));
        return;
    }
    const bool keptHead = p.size() >= 6 && p[0] == 0 && p[5] == 0;
    if (keptHead) {
        Check(std::memcmp(record.head.data(), p.data() + 1, 4) == 0);
        std::memcpy(record.head.data(), before.head.data(), 4);
    }
    Check(std::memcmp(&before, &record, sizeof record) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ReplyBytes payload(data, size);
    FuzzFixedLayouts(payload);
    FuzzTx259(payload);
    return 0;
}
