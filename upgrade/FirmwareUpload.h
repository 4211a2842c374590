#pragma once

#include <cstdint>

#include "common/Clock.h"
#include "link/CommandSet.h"
#include "link/Device.h"
#include "link/Exchange.h"
#include "upgrade/FirmwareType.h"
#include "upgrade/UploadState.h"

namespace kora {

class Link;
class StopSignal;

// Piece layout of command 37: type, total size, offset, length (big-endian), then the bytes.
inline constexpr int kPieceHeaderSize = 13;
inline constexpr int kMaxPieceSize = 8192;
inline constexpr int kPieceBufferSize = 9000;
inline constexpr int kPieceAttempts = 5;
inline constexpr int kStateQueryAttempts = 5;
inline constexpr int kRxAnsweredQueryAttempts = 10;  // a receiver's budget once one answered
inline constexpr Clock::Millis kStatePollInterval{200};

// Return values of the upload procedures beside the exchange results 0 and -1, apart from
// every exchange result (CheckReply's 0 to -4) and reply status (0 to 255). Neither changes
// `uploadState`: it keeps the last state that was really set.
// The cancel signal (or the link closing) ended the upload between two exchanges; where it
// stopped is in `uploadPosition` / `acceptedBytes`.
inline constexpr int kUploadCancelled = -1001;
// The completion wait passed its bound before the device reported 2 or 3.
inline constexpr int kUploadTimedOut = -1002;
static_assert(kUploadCancelled < kReplyOtherCode && kUploadTimedOut < kReplyOtherCode);

// Uploads `imageBytes` (`size` bytes) to a transmitter with command 37 in pieces of at most 8192
// bytes, five exchanges per piece, then (when `waitForVerdict`) polls command 39 every 200 ms on
// the device's clock until the state is 2 or 3 or five queries in a row failed (239). Without
// the wait it sets 2 once the pieces are in. A nonzero reply 38 status ends the upload at once
// and is stored untranslated; five failed exchanges of one piece give 238. Returns the result
// of the last command 37 exchange (0 or -1; 0 when no piece was sent), kUploadCancelled or
// kUploadTimedOut. The device's stop signal is the cancel: checked between exchanges, it also
// ends a waiting exchange. `completionLimit` (0: none) bounds the completion wait on the
// device's clock, checked between exchanges. `progress` starts at Uploading, offset 0. Returns
// -1 with `progress` untouched and nothing sent when `imageBytes` is null while `size` is
// above 0.
[[nodiscard]] int FirmwareUpload(Device& device, int32_t firmwareType, const uint8_t* imageBytes,
                                 int32_t size, bool waitForVerdict, UploadProgress& progress,
                                 Clock::Millis completionLimit = Clock::Millis{0});
// One command 39 exchange. Returns 0 and sets `state` from byte 0 of reply 40 (unsigned; left
// alone when the reply has no payload), or -1 leaving it alone.
[[nodiscard]] int QueryUpgradeState(Device& device, int32_t& state);

// A transmitter at `targetIp` with `cancel` as its stop: FirmwareUpload with `waitFlag`
// nonzero as the wait for the verdict.
[[nodiscard]] int TxFirmwareUpload(Link& link, const Ipv4& targetIp, int32_t firmwareType,
                                   const uint8_t* imageBytes, int32_t size, int waitFlag,
                                   UploadProgress& progress, const StopSignal* cancel = nullptr,
                                   Clock::Millis completionLimit = Clock::Millis{0});
[[nodiscard]] int QueryTxUpgradeState(Link& link, const Ipv4& targetIp, int32_t& state,
                                      const StopSignal* cancel = nullptr);

// The same for a receiver: firmware type 0, and once a state query was answered the
// completion wait gives up only after ten failed queries in a row.
[[nodiscard]] int RxFirmwareUpload(Link& link, const Ipv4& targetIp, const uint8_t* imageBytes,
                                   int32_t size, int waitFlag, UploadProgress& progress,
                                   const StopSignal* cancel = nullptr,
                                   Clock::Millis completionLimit = Clock::Millis{0});
[[nodiscard]] int QueryRxUpgradeState(Link& link, const Ipv4& targetIp, int32_t& state,
                                      const StopSignal* cancel = nullptr);

}  // namespace kora
