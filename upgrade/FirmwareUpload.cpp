#include "upgrade/FirmwareUpload.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/StopSignal.h"
#include "link/Exchange.h"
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
    Link& link;
    const Ipv4& targetIp;
    UploadProgress& progress;
    const StopSignal* cancel;

    // A closing link ends its exchanges at once; treat that like a cancel rather than
    // letting five instant failures invent a 238 or 239.
    bool Cancelled() const {
        return (cancel != nullptr && cancel->Stopped()) || link.Stopping().Stopped();
    }
};

void PutBe32(uint8_t* at, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
}

int QueryUpgradeState(Link& link, const Ipv4& targetIp, int32_t& state, const StopSignal* cancel) {
    CommandSet request;
    request.code = kUpgradeStateCode;
    request.payload.assign(1, 0);  // `value`
    CommandSet reply;
    if (ExchangeCommand(link, targetIp, request, reply, kUpgradeStateCode + 1, cancel) != 0) {
        return -1;
    }
    if (!reply.payload.empty()) {
        state = reply.payload[0];
    }
    return 0;
}

// Sends the pieces. Returns the last command 37 result, or kUploadCancelled; sets `more`
// when every piece went in and the completion wait may follow.
int SendPieces(const UploadJob& job, CommandSet& request, const uint8_t* image, int32_t size,
               bool& more) {
    more = false;
    PutBe32(request.payload.data() + 1, size);
    int32_t remaining = size;
    int32_t offset = 0;
    int attempts = kPieceAttempts;
    int result = 0;
    while (remaining > 0) {
        const int32_t n = std::min<int32_t>(remaining, kMaxPieceSize);
        request.payload.resize(kPieceHeaderSize + n);  // within the reserved 9000 bytes
        uint8_t* piece = request.payload.data();
        PutBe32(piece + 5, offset);
        PutBe32(piece + 9, n);
        job.progress.uploadState.store(UploadState::Uploading);
        job.progress.uploadPosition.store(offset);
        std::memcpy(piece + kPieceHeaderSize, image + offset, static_cast<size_t>(n));
        remaining -= n;
        offset += n;
        for (;;) {
            if (job.Cancelled()) {
                return kUploadCancelled;
            }
            CommandSet reply;
            result = ExchangeCommand(job.link, job.targetIp, request, reply, kUploadPieceCode + 1,
                                     job.cancel);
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
            job.progress.acceptedBytes.store(offset);
            break;
        }
    }
    more = true;
    return result;
}

// Polls the upgrade state until 2 or 3, the failure budget is spent, a cancel or the bound.
int AwaitVerdict(const UploadJob& job, const UploadRules& rules, int result,
                 Clock::Millis completionLimit) {
    const Clock& clock = job.link.clock();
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
        if (QueryUpgradeState(job.link, job.targetIp, state, job.cancel) != 0) {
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
        if (!clock.SleepFor(pause, job.cancel != nullptr ? job.cancel : &job.link.Stopping()) ||
            job.Cancelled()) {
            return kUploadCancelled;
        }
    }
}

int RunUpload(const UploadJob& job, const UploadRules& rules, const uint8_t* image, int32_t size,
              int waitFlag, Clock::Millis completionLimit) {
    if (image == nullptr && size > 0) {
        return -1;
    }
    CommandSet request;
    request.code = kUploadPieceCode;
    try {
        // Taken once for the whole upload: every piece is built in place.
        request.payload.reserve(kPieceBufferSize);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    request.payload.assign(kPieceHeaderSize, 0);
    request.payload[0] = static_cast<uint8_t>(rules.firmwareType);
    // Never start from an earlier upload's final state, even when no piece follows.
    job.progress.Reset();

    bool more = false;
    const int result = SendPieces(job, request, image, size, more);
    if (!more) {
        return result;
    }
    // The image went in whole, so free the piece buffer before the wait.
    std::vector<uint8_t>().swap(request.payload);
    if (waitFlag == 0) {
        job.progress.uploadState.store(UploadState::UpgradeSuccess);
        return result;
    }
    return AwaitVerdict(job, rules, result, completionLimit);
}

}  // namespace

int TxFirmwareUpload(Link& link, const Ipv4& targetIp, int32_t firmwareType,
                     const uint8_t* imageBytes, int32_t size, int waitFlag,
                     UploadProgress& progress, const StopSignal* cancel,
                     Clock::Millis completionLimit) {
    const UploadJob job{link, targetIp, progress, cancel};
    const UploadRules rules{firmwareType, kStateQueryAttempts};
    return RunUpload(job, rules, imageBytes, size, waitFlag, completionLimit);
}

int QueryTxUpgradeState(Link& link, const Ipv4& targetIp, int32_t& state,
                        const StopSignal* cancel) {
    return QueryUpgradeState(link, targetIp, state, cancel);
}

int RxFirmwareUpload(Link& link, const Ipv4& targetIp, const uint8_t* imageBytes, int32_t size,
                     int waitFlag, UploadProgress& progress, const StopSignal* cancel,
                     Clock::Millis completionLimit) {
    const UploadJob job{link, targetIp, progress, cancel};
    const UploadRules rules{kRxFirmware, kRxAnsweredQueryAttempts};
    return RunUpload(job, rules, imageBytes, size, waitFlag, completionLimit);
}

int QueryRxUpgradeState(Link& link, const Ipv4& targetIp, int32_t& state,
                        const StopSignal* cancel) {
    return QueryUpgradeState(link, targetIp, state, cancel);
}

}  // namespace kora
