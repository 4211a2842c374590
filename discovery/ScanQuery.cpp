// The scan's pure parts: the query payload and the reply record. No sockets here, so the
// unit tests and the fuzz target use them without a link.
#include "discovery/Scan.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "link/FrameCodec.h"

namespace kora {

// TxOnly makes the first two payload bytes 1, 1 and RxOnly makes them 1, 0; otherwise both stay 0,
// so the kind byte carries meaning only while the filter byte is 1.
ScanQueryRule QueryRuleFor(int scope) {
    ScanQueryRule rule;
    if (scope == RxOnly || scope == TxOnly) {
        rule.filterByKind = 1;
        rule.kind = scope == TxOnly ? 1 : 0;
    }
    return rule;
}

int EncodeScanQuery(const ScanQueryRule& rule, CommandStream& stream) {
    std::array<uint8_t, 64> buffer{};
    buffer[0] = static_cast<uint8_t>(rule.filterByKind);
    buffer[1] = static_cast<uint8_t>(rule.kind);
    buffer[2] = static_cast<uint8_t>(rule.queryByte2);
    // The word goes out high byte first, and bits above the low 16 are dropped: 0x1234 becomes
    // 0x12, 0x34.
    buffer[3] = static_cast<uint8_t>(rule.queryWord >> 8);
    buffer[4] = static_cast<uint8_t>(rule.queryWord);
    buffer[5] = static_cast<uint8_t>(rule.queryByte5);
    std::copy(rule.queryAddress.begin(), rule.queryAddress.end(), buffer.begin() + 6);

    CommandSet query;
    query.code = kScanQueryCode;
    query.payload.assign(buffer.begin(), buffer.begin() + kScanQueryPayloadSize);
    return EncodeCommand(query, stream) == 0 ? 0 : -1;
}

void HandleScanReply(DeviceInfoDb& db, const CommandSet& reply) {
    // This check covers the fixed offsets read below; infoBytes starts at offset 41, so it may
    // hold at most 3 bytes to stay inside the 44 checked.
    if (reply.length() < kScanReplyRecordSize) {
        return;
    }
    const uint8_t* p = reply.payload.data();
    DeviceInfo info{};
    std::memcpy(info.deviceName.data(), p, info.deviceName.size());
    std::memcpy(info.deviceIp.data(), p + 32, info.deviceIp.size());
    // High byte first, as in the query: bytes 0x01, 0x02 give 258.
    info.infoWord1 = static_cast<uint16_t>(p[36] << 8 | p[37]);
    info.infoWord2 = static_cast<uint16_t>(p[38] << 8 | p[39]);
    info.deviceKind = p[40];
    std::memcpy(info.infoBytes.data(), p + 41, info.infoBytes.size());
    db.AddScannedDevice(info);
}

}  // namespace kora
