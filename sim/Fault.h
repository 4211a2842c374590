#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/CommandSet.h"

namespace kora::sim {

// Misbehaviours a simulated device can be switched to, by name (see ParseFault).
enum class FaultKind : uint8_t {
    kNoReply,             // "no-reply": the request is taken, nothing comes back
    kLateReply,           // "late-reply=MS": the reply goes out MS ms (device clock) late
    kForeignCodeFirst,    // "foreign-code-first[=CODE]": a frame with CODE before the reply
    kForeignCodes,        // "foreign-codes": only frames with a foreign code, never the reply
    kBadHeaderChecksum,   // "bad-header-checksum": header sum byte off by one
    kBadPayloadChecksum,  // "bad-payload-checksum": payload sum byte off by one
    kSplitConnections,    // "split-connections[=MS[:PIECES]]": first half, new connection,
                          // second half (in PIECES writes kSplitPieceGapMs apart)
    kSplitWrites,         // "split-writes[=MS]": two writes on one connection, MS ms apart
    kDeviceFailure,       // "device-failure": reply code 0xFFFE, payload = request code (BE16)
    kRejectPiece,         // "reject-piece=K:C": upload piece K (from 1) answered with status C
    kStayUpgrading,       // "stay-upgrading": after an upload the state stays 1 for good
    kDropQueries,         // "drop-queries=N": the first N scan queries go unanswered
    kWrongSource,         // "wrong-source[=A.B.C.D]": the reply comes from another address
};

// Which of a device's replies a reply-shaping fault acts on. Command replies by default;
// a "@scan" or "@all" suffix on the name picks the scan replies or both. drop-queries always
// acts on scans; reject-piece and stay-upgrading act on the upload.
enum class FaultScope : uint8_t { kCommands, kScan, kAll };

// One fault of one device. A device holds at most one fault of each kind.
struct Fault {
    FaultKind kind = FaultKind::kNoReply;
    // late-reply, split-*: milliseconds; foreign-code-first: the code (0 = reply code + 2);
    // reject-piece: K; drop-queries: N (counts down as queries are dropped).
    int value = 0;
    int value2 = 0;  // reject-piece: the status C; split-connections: PIECES (0: one write)
    Ipv4 address{};  // wrong-source: where to answer from; 0.0.0.0 = another device's address
    FaultScope scope = FaultScope::kCommands;

    // True when this fault shapes a reply to a scan query (`scan`) or to a command.
    bool AppliesTo(bool scan) const;

    static Fault NoReply() { return {FaultKind::kNoReply}; }
    static Fault LateReply(int ms) { return {FaultKind::kLateReply, ms}; }
    static Fault ForeignCodeFirst(int code = 0) { return {FaultKind::kForeignCodeFirst, code}; }
    static Fault ForeignCodes() { return {FaultKind::kForeignCodes}; }
    static Fault BadHeaderChecksum() { return {FaultKind::kBadHeaderChecksum}; }
    static Fault BadPayloadChecksum() { return {FaultKind::kBadPayloadChecksum}; }
    static Fault SplitConnections(int pauseMs = 0, int pieces = 0) {
        return {FaultKind::kSplitConnections, pauseMs, pieces};
    }
    static Fault SplitWrites(int pauseMs = kDefaultSplitPauseMs) {
        return {FaultKind::kSplitWrites, pauseMs};
    }
    static Fault DeviceFailure() { return {FaultKind::kDeviceFailure}; }
    static Fault RejectPiece(int piece, int status) {
        return {FaultKind::kRejectPiece, piece, status};
    }
    static Fault StayUpgrading() { return {FaultKind::kStayUpgrading}; }
    static Fault DropQueries(int count) { return {FaultKind::kDropQueries, count}; }
    static Fault WrongSource(Ipv4 from = {}) { return {FaultKind::kWrongSource, 0, 0, from}; }

    static constexpr int kDefaultSplitPauseMs = 200;
    // split-connections=MS:PIECES: ms (device clock) between the second connection's writes.
    static constexpr int kSplitPieceGapMs = 10;
    static constexpr int kMaxSplitPieces = 256;
};

// The fault's name as --fault takes it ("late-reply").
std::string_view FaultName(FaultKind kind);
// The whole text form, "reject-piece=3:242@all"; ParseFault reads it back.
std::string FaultText(const Fault& fault);

// Parses "NAME[=VALUE][@scan|@all]". Unknown names, missing or malformed values fail with a
// readable sentence in `error`.
std::optional<Fault> ParseFault(std::string_view text, std::string* error = nullptr);

// A fault bound to one device, as --fault ADDRESS:NAME[=VALUE] gives it.
struct DeviceFault {
    Ipv4 device{};
    Fault fault;
};
std::optional<DeviceFault> ParseDeviceFault(std::string_view text, std::string* error = nullptr);

}  // namespace kora::sim
