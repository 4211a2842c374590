#include "discovery/Scan.h"

#include <array>

#include "common/StopSignal.h"
#include "link/FrameCodec.h"
#include "link/Link.h"

namespace kora {

namespace {

bool StopRequested(const Link& link, const StopSignal* stop) {
    return (stop != nullptr && stop->Stopped()) || link.Stopping().Stopped();
}

// One query per cycle: to the link's scan destination when it has one, else out of every
// interface able to broadcast (none found: nothing goes out, the cycle still listens).
void SendCycleQuery(Link& link, const ScanQueryRule& rule) {
    if (const auto& destination = link.Endpoints().scanDestination) {
        SendScanQuery(link, *destination, rule);
        return;
    }
    CommandStream stream;
    if (EncodeScanQuery(rule, stream) != 0) {
        return;
    }
    for (const BroadcastInterface& via : Link::BroadcastInterfaces()) {
        link.DataWriteBroadcast(via, stream.bytes.data(), stream.count());
    }
    FreeCommandStream(stream);
}

// Exactly one ParseFrame call per datagram: bytes after the first frame's end are dropped,
// and a frame cut short goes on in the next datagram.
void HandleDatagram(Link& link, DeviceInfoDb& db, const uint8_t* bytes, int count,
                    CommandSet& frame) {
    int readPos = 0;
    if (link.ParseFrame(0, bytes, count, 0, frame, readPos) == 1 && frame.result == kParseGood &&
        frame.code == kScanReplyCode && frame.length() >= kScanReplyRecordSize) {
        HandleScanReply(db, frame);
    }
    frame.payload.clear();
}

// Listens until a receive wait passes without a datagram, the receive fails, the cycle's
// time bound has passed or a stop is asked for.
void ReceiveCycle(Link& link, DeviceInfoDb& db, std::array<uint8_t, kReceiveBufferSize>& buffer,
                  CommandSet& frame, Clock::Millis queryTime, const StopSignal* stop) {
    const Clock& clock = link.clock();
    while (!StopRequested(link, stop) && clock.Now() - queryTime < kScanCycleBound) {
        const int count = link.DataRead(0, buffer.data(), kReceiveBufferSize, nullptr, stop);
        if (count <= 0) {
            return;
        }
        HandleDatagram(link, db, buffer.data(), count, frame);
    }
}

}  // namespace

int SendScanQuery(Link& link, const Ipv4& destination, const ScanQueryRule& rule) {
    CommandStream stream;
    if (EncodeScanQuery(rule, stream) != 0) {
        return -1;
    }
    link.DataWrite(destination, 0, stream.bytes.data(), stream.count());
    FreeCommandStream(stream);
    return 0;
}

void ScanDevices(Link& link, DeviceInfoDb& db, int scope, int durationMs, const StopSignal* stop) {
    const ScanQueryRule rule = QueryRuleFor(scope);
    std::array<uint8_t, kReceiveBufferSize> buffer{};
    CommandSet frame;

    // n + 1 cycles for n = duration / 500 (truncated toward zero); none when n is negative.
    for (int n = durationMs / kScanCycleMs; n >= 0 && !StopRequested(link, stop); --n) {
        const Clock::Millis queryTime = link.clock().Now();
        SendCycleQuery(link, rule);
        ReceiveCycle(link, db, buffer, frame, queryTime, stop);
    }

    db.SortDeviceLists();
    link.ResetFrameParser(0);
}

}  // namespace kora
