#include "upgrade/FirmwareUpload.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "common/StopSignal.h"
#include "link/Exchange.h"
#include "link/FrameCodec.h"
#include "link/Link.h"

namespace kora {

namespace {

constexpr int kUploadPieceCode = 37;
constexpr int kUpgradeStateCode = 39;

// What differs between the two device kinds.
struct UploadRules {
    int32_t firmwareType;
    int answeredQueryAttempts;  // failure budget of the completion wait once a query answered
};

struct UploadJob {
    Device& device;
    UploadProgress& progress;

    // The device's stop fires with the cancel and with a closing link, whose exchanges end at
    // once: that is a cancel, not five instant failures that would invent a 238 or 239.
    bool Cancelled() const { return device.stop().Stopped(); }
};

void PutBe32(uint8_t* at, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
}

// The pieces' frames: the type, the image's size, the piece's offset and length, then its bytes.
// The next piece is framed while the device answers the one before, so the copy and the
// checksum of 8 KiB are not between a reply and the next piece.
struct PieceFramer {
    std::vector<uint8_t>& piece;  // the type and the image's size are in place
    const uint8_t* image;
    int32_t size;
    CommandStream frames[2];
    int current = 0;
    int32_t framedOffset = -1;  // of the piece in frames[1 - current], -1 for none

    static int32_t LengthAt(int32_t size, int32_t offset) {
        return std::min<int32_t>(size - offset, kMaxPieceSize);
    }
    void Frame(int32_t offset, CommandStream& frame) {
        const int32_t n = LengthAt(size, offset);
        piece.resize(kPieceHeaderSize + n);  // within the reserved 9000 bytes
        PutBe32(piece.data() + 5, offset);
        PutBe32(piece.data() + 9, n);
        std::memcpy(piece.data() + kPieceHeaderSize, image + offset, static_cast<size_t>(n));
        (void)EncodeCommand(kUploadPieceCode, piece, frame);  // 8205 bytes at most: it fits
    }
    // Frames the piece after the one at `offset`, if there is one and it is not framed yet.
    void FrameNext(int32_t offset) {
        const int32_t next = offset + LengthAt(size, offset);
        if (next < size && framedOffset != next) {
            Frame(next, frames[1 - current]);
            framedOffset = next;
        }
    }
    // The frame of the piece at `offset`, framed now unless it was framed ahead.
    std::span<const uint8_t> At(int32_t offset) {
        if (framedOffset == offset) {
            current = 1 - current;
            framedOffset = -1;
        } else {
            Frame(offset, frames[current]);
        }
        return frames[current].bytes;
    }
};

// Sends the pieces. Returns the last command 37 result, or kUploadCancelled; sets `more`
// when every piece went in and the completion wait may follow.
int SendPieces(const UploadJob& job, std::vector<uint8_t>& piece, const uint8_t* image,
               int32_t size, bool& more) {
    more = false;
    PutBe32(piece.data() + 1, size);
    PieceFramer framer{piece, image, size, {}, 0, -1};
    int32_t offset = 0;
    // One capture, so the hook is not allocated for each piece.
    EncodedRequest request{{}, [&framer, &offset] { framer.FrameNext(offset); }};
    int attempts = kPieceAttempts;
    int result = 0;
    while (offset < size) {
        const int32_t end = offset + PieceFramer::LengthAt(size, offset);
        job.progress.uploadState.store(UploadState::Uploading);
        job.progress.uploadPosition.store(offset);
        request.frame = framer.At(offset);
        for (;;) {
            if (job.Cancelled()) {
                return kUploadCancelled;
            }
            CommandSet reply;
            result = job.device.Exchange(request, kUploadPieceCode + 1, reply);
            if (result != 0) {
                if (job.Cancelled()) {
                    return kUploadCancelled;
                }
                if (--attempts < 1) {
                    job.progress.uploadState.store(UploadState::UploadFailed);
                    return result;
                }
                continue;  // the same piece again at once
            }
            attempts = kPieceAttempts;
            // A reply 38 without payload accepts the piece; any other status ends the upload.
            if (!reply.payload.empty() && reply.payload[0] != 0) {
                job.progress.uploadState.store(reply.payload[0]);
                return result;
            }
            job.progress.acceptedBytes.store(end);
            break;
        }
        offset = end;
    }
    more = true;
    return result;
}

// Polls the upgrade state until 2 or 3, the failure budget is spent, a cancel or the bound.
int AwaitVerdict(const UploadJob& job, const UploadRules& rules, int result,
                 Clock::Millis completionLimit) {
    const Clock& clock = job.device.clock();
    const bool bounded = completionLimit.count() > 0;
    const Clock::Millis deadline = clock.Now() + completionLimit;
    int attempts = kStateQueryAttempts;
    for (;;) {
        if (job.Cancelled()) {
            return kUploadCancelled;
        }
        if (bounded && clock.Now() >= deadline) {
            return kUploadTimedOut;
        }
        int32_t state = 0;  // a reply 40 without payload reads as 0
        if (QueryUpgradeState(job.device, state) != 0) {
            if (job.Cancelled()) {
                return kUploadCancelled;
            }
            if (--attempts < 1) {
                job.progress.uploadState.store(UploadState::NoResponse);
                return result;
            }
            continue;  // ask again at once
        }
        job.progress.uploadState.store(state);
        attempts = rules.answeredQueryAttempts;
        if (state == UploadState::UpgradeSuccess || state == UploadState::UpgradeFailed) {
            return result;
        }
        Clock::Millis pause = kStatePollInterval;
        if (bounded) {
            pause = std::clamp(deadline - clock.Now(), Clock::Millis{0}, pause);
        }
        if (!clock.SleepFor(pause, &job.device.stop()) || job.Cancelled()) {
            return kUploadCancelled;
        }
    }
}

int RunUpload(const UploadJob& job, const UploadRules& rules, const uint8_t* image, int32_t size,
              bool waitForVerdict, Clock::Millis completionLimit) {
    if (image == nullptr && size > 0) {
        return -1;
    }
    // Taken once for the whole upload: every piece is built in place.
    std::vector<uint8_t> piece;
    piece.reserve(kPieceBufferSize);
    piece.assign(kPieceHeaderSize, 0);
    piece[0] = static_cast<uint8_t>(rules.firmwareType);
    // Never start from an earlier upload's final state, even when no piece follows.
    job.progress.Reset();

    bool more = false;
    const int result = SendPieces(job, piece, image, size, more);
    if (!more) {
        return result;
    }
    // The image went in whole, so free the piece buffer before the wait.
    std::vector<uint8_t>().swap(piece);
    if (!waitForVerdict) {
        job.progress.uploadState.store(UploadState::UpgradeSuccess);
        return result;
    }
    return AwaitVerdict(job, rules, result, completionLimit);
}

Device Target(Link& link, const Ipv4& targetIp, SetupKind kind, const StopSignal* cancel) {
    return Device(link, targetIp, kind, cancel != nullptr ? *cancel : StopSignal());
}

}  // namespace

int FirmwareUpload(Device& device, int32_t firmwareType, const uint8_t* imageBytes, int32_t size,
                   bool waitForVerdict, UploadProgress& progress, Clock::Millis completionLimit) {
    const UploadJob job{device, progress};
    const UploadRules rules{firmwareType,
                            device.IsTx() ? kStateQueryAttempts : kRxAnsweredQueryAttempts};
    return RunUpload(job, rules, imageBytes, size, waitForVerdict, completionLimit);
}

int QueryUpgradeState(Device& device, int32_t& state) {
    const uint8_t value = 0;
    CommandSet reply;
    if (device.Exchange(kUpgradeStateCode, {&value, 1}, reply) != 0) {
        return -1;
    }
    if (!reply.payload.empty()) {
        state = reply.payload[0];
    }
    return 0;
}

int TxFirmwareUpload(Link& link, const Ipv4& targetIp, int32_t firmwareType,
                     const uint8_t* imageBytes, int32_t size, int waitFlag,
                     UploadProgress& progress, const StopSignal* cancel,
                     Clock::Millis completionLimit) {
    Device device = Target(link, targetIp, SetupKind::kTx, cancel);
    return FirmwareUpload(device, firmwareType, imageBytes, size, waitFlag != 0, progress,
                          completionLimit);
}

int QueryTxUpgradeState(Link& link, const Ipv4& targetIp, int32_t& state,
                        const StopSignal* cancel) {
    Device device = Target(link, targetIp, SetupKind::kTx, cancel);
    return QueryUpgradeState(device, state);
}

int RxFirmwareUpload(Link& link, const Ipv4& targetIp, const uint8_t* imageBytes, int32_t size,
                     int waitFlag, UploadProgress& progress, const StopSignal* cancel,
                     Clock::Millis completionLimit) {
    Device device = Target(link, targetIp, SetupKind::kRx, cancel);
    return FirmwareUpload(device, kRxFirmware, imageBytes, size, waitFlag != 0, progress,
                          completionLimit);
}

int QueryRxUpgradeState(Link& link, const Ipv4& targetIp, int32_t& state,
                        const StopSignal* cancel) {
    Device device = Target(link, targetIp, SetupKind::kRx, cancel);
    return QueryUpgradeState(device, state);
}

}  // namespace kora
