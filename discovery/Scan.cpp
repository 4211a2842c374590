#include "discovery/Scan.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/StopSignal.h"
#include "link/FrameCodec.h"
#include "link/Link.h"

namespace kora {

namespace {

using Millis = Clock::Millis;

constexpr uint8_t kEnvelopeMagic[8] = {'K', 'O', 'R', 'A', '_', 'C', 'M', 'D'};
// While unicast queries remain, the receive wait is cut to this so they keep their pace.
constexpr Millis kPacingStep{10};

bool StopRequested(const Link& link, const StopSignal* stop) {
    return (stop != nullptr && stop->Stopped()) || link.Stopping().Stopped();
}

// The cycle's broadcast query: to the link's scan destination when it has one, else out of
// every address of every interface able to broadcast (none found: nothing goes out, the cycle
// still listens).
void SendCycleQuery(Link& link, const CommandStream& query, const ScanQueryRule& rule) {
    if (const auto& destination = link.Endpoints().scanDestination) {
        SendScanQuery(link, *destination, rule);
        return;
    }
    for (const BroadcastInterface& via : Link::BroadcastInterfaces()) {
        link.DataWriteBroadcast(via, query.bytes.data(), query.count());
    }
}

// A query looped back to us (Linux delivers the host's own broadcast to its socket) or sent by
// another host. Fed to the parser, the bytes of its host address can form a valid header whose
// length swallows the replies after it.
bool IsQueryEnvelope(const uint8_t* bytes, int count) {
    return count >= static_cast<int>(sizeof kEnvelopeMagic) &&
           std::memcmp(bytes, kEnvelopeMagic, sizeof kEnvelopeMagic) == 0;
}

// Exactly one ParseFrame call per datagram: bytes after the first frame's end are dropped,
// and a frame cut short goes on in the next datagram.
void HandleDatagram(Link& link, DeviceInfoDb& db, const uint8_t* bytes, int count,
                    CommandSet& frame) {
    if (IsQueryEnvelope(bytes, count)) {
        return;
    }
    int readPos = 0;
    if (link.ParseFrame(0, bytes, count, 0, frame, readPos) == 1 && frame.result == kParseGood &&
        frame.code == kScanReplyCode && frame.length() >= kScanReplyRecordSize) {
        HandleScanReply(db, frame);
    }
    frame.payload.clear();
}

// The unicast queries of one cycle, host after host of every target, at a bounded rate.
class TargetQueries {
public:
    TargetQueries(Link& link, const ScanOptions& options, const CommandStream& query)
        : link_(link), options_(options), query_(query) {
        for (const ScanTarget& target : options.targets) {
            total_ += target.HostCount();
        }
    }

    bool Done() const { return sent_ >= total_; }

    // Sends every query that is due by now; returns how long until the next one is.
    Millis SendDue() {
        const Millis now = link_.clock().Now();
        if (!started_) {
            started_ = true;
            start_ = now;
        }
        const int rate = std::max(options_.queriesPerSecond, 1);
        const uint64_t due = std::min<uint64_t>(
            total_, static_cast<uint64_t>((now - start_).count()) * rate / 1000 + 1);
        if (sent_ < due) {
            lastSent_ = now;
        }
        while (sent_ < due && !link_.Stopping().Stopped()) {
            link_.DataWrite(NextHost(), 0, query_.bytes.data(), query_.count());
            ++sent_;
        }
        if (Done()) {
            return Millis{0};
        }
        const auto nextAt = start_ + Millis(static_cast<int64_t>(sent_ * 1000 / rate));
        return std::clamp(nextAt - now, Millis{1}, kPacingStep);
    }

    Millis LastSent() const { return lastSent_; }

private:
    Ipv4 NextHost() {
        while (hostIndex_ >= options_.targets[targetIndex_].HostCount()) {
            ++targetIndex_;
            hostIndex_ = 0;
        }
        return options_.targets[targetIndex_].Host(hostIndex_++);
    }

    Link& link_;
    const ScanOptions& options_;
    const CommandStream& query_;
    uint64_t total_ = 0;
    uint64_t sent_ = 0;
    size_t targetIndex_ = 0;
    uint64_t hostIndex_ = 0;
    bool started_ = false;
    Millis start_{0};
    Millis lastSent_{0};
};

// Listens until a receive wait passes without a datagram, the receive fails, the cycle's
// time bound has passed or a stop is asked for. Unicast queries still due go out meanwhile;
// while some remain, silence does not end the cycle and its bound counts from the last one.
void ReceiveCycle(Link& link, DeviceInfoDb& db, std::array<uint8_t, kReceiveBufferSize>& buffer,
                  CommandSet& frame, Millis queryTime, TargetQueries& targets,
                  const StopSignal* stop) {
    const Clock& clock = link.clock();
    while (!StopRequested(link, stop)) {
        Millis wait = link.Endpoints().receiveWait;
        const bool sending = !targets.Done();
        if (sending) {
            wait = std::min(wait, targets.SendDue());
        }
        const Millis lastQuery =
            targets.Done() && targets.LastSent() > queryTime ? targets.LastSent() : queryTime;
        if (!sending) {
            const Millis left = kScanCycleBound - (clock.Now() - lastQuery);
            if (left <= Millis{0}) {
                return;
            }
            wait = std::min(wait, left);
        }
        const int count = link.ReceiveDatagram(buffer.data(), kReceiveBufferSize, wait, stop,
                                               /*reportTimeout=*/!sending);
        if (count < 0 || (count == 0 && !sending)) {
            return;
        }
        if (count > 0) {
            HandleDatagram(link, db, buffer.data(), count, frame);
        }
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
    ScanDevices(link, db, scope, durationMs, stop, ScanOptions{});
}

void ScanDevices(Link& link, DeviceInfoDb& db, int scope, int durationMs, const StopSignal* stop,
                 const ScanOptions& options) {
    const ScanQueryRule rule = QueryRuleFor(scope);
    std::array<uint8_t, kReceiveBufferSize> buffer{};
    CommandSet frame;
    CommandStream query;
    const bool encoded = EncodeScanQuery(rule, query) == 0;
    const ScanOptions none{options.broadcast, {}, options.queriesPerSecond};

    // n + 1 cycles for n = duration / 500 (truncated toward zero); none when n is negative.
    for (int n = durationMs / kScanCycleMs; n >= 0 && !StopRequested(link, stop); --n) {
        const Millis queryTime = link.clock().Now();
        if (encoded && options.broadcast) {
            SendCycleQuery(link, query, rule);
        }
        // A query that cannot be encoded sends nothing this cycle; the cycle still listens.
        TargetQueries targets(link, encoded ? options : none, query);
        ReceiveCycle(link, db, buffer, frame, queryTime, targets, stop);
    }

    db.SortDeviceLists();
    link.ResetFrameParser(0);
}

}  // namespace kora
