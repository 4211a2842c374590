#pragma once

#include <chrono>

#include "discovery/DeviceRegistry.h"
#include "discovery/ScanTargets.h"
#include "link/CommandSet.h"

namespace kora {

class Link;
class StopSignal;

inline constexpr int kScanQueryCode = 254;
inline constexpr int kScanReplyCode = 255;
inline constexpr int kScanQueryPayloadSize = 10;
inline constexpr int kScanReplyRecordSize = 44;
// One query per this many milliseconds of scan time, plus one.
inline constexpr int kScanCycleMs = 500;
// A cycle ends this long after its query even when datagrams keep coming.
inline constexpr std::chrono::milliseconds kScanCycleBound{5000};

// Which devices a scan query asks for; any other value acts as All.
enum ScanScope { RxOnly = 0, TxOnly = 1, All = 2 };

// The record a scan query payload is built from.
struct ScanQueryRule {
    int filterByKind = 0;
    int kind = 0;
    int queryByte2 = 0;
    int queryWord = 0;
    int queryByte5 = 0;
    Ipv4 queryAddress{0, 0, 0, 0};
};

ScanQueryRule QueryRuleFor(int scope);

// Encodes the query frame (command 254, ten payload bytes). 0 with `stream` filled, -1 when it
// cannot be encoded.
int EncodeScanQuery(const ScanQueryRule& rule, CommandStream& stream);

// Broadcasts the scan query in cycles for `durationMs` (durationMs / 500 + 1 cycles, none when
// that is negative), files every scan reply into `db`, then sorts both lists and resets the
// UDP-side parser. Each cycle queries every address of every broadcast interface (or the link's
// scan destination when set) and listens until a receive wait passes without a datagram or
// kScanCycleBound after its query. Datagrams that begin with the envelope's magic are queries
// (our own, looped back, or another host's) and are dropped unparsed. Returns early, still
// sorting and resetting, when `stop` or the link's Stopping() fires.
void ScanDevices(Link& link, DeviceInfoDb& db, int scope, int durationMs,
                 const StopSignal* stop = nullptr);
// The same with scan targets: every cycle also queries each host of `options.targets` by
// unicast, at most `options.queriesPerSecond` a second, while it listens; the cycle's bounds
// then count from its last query. Without `options.broadcast` only the targets are queried.
void ScanDevices(Link& link, DeviceInfoDb& db, int scope, int durationMs, const StopSignal* stop,
                 const ScanOptions& options);

// Sends one query to `destination` (UDP). 0 when handed to the link, -1 when not encoded.
int SendScanQuery(Link& link, const Ipv4& destination, const ScanQueryRule& rule);

// Decodes a good reply frame with code 255 from its first 44 payload bytes and files it.
// A shorter payload is ignored.
void HandleScanReply(DeviceInfoDb& db, const CommandSet& reply);

}  // namespace kora
