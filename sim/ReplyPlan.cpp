/*
 * Works out how one reply is sent under a device's active faults, without sending anything itself.
 * PlanReply first settles silence, delay and source address, then builds the frames, damages their
 * checksums if asked, and finally splits the last frame. The order matters: checksums are altered
 * on whole frames, and the split acts on what the earlier steps produced, so faults of different
 * kinds combine.
 */
#include "sim/ReplyPlan.h"

#include <algorithm>

#include "sim/DeviceLogic.h"
#include "sim/Wire.h"

namespace kora::sim::internal {

namespace {

// The first match wins. The pointer refers into the caller's vector and is valid only while that
// vector stays unchanged.
const Fault* Active(const std::vector<Fault>& faults, FaultKind kind, bool scan) {
    for (const Fault& fault : faults) {
        if (fault.kind == kind && fault.AppliesTo(scan)) {
            return &fault;
        }
    }
    return nullptr;
}

}  // namespace

ReplyPlan PlanReply(int replyCode, const std::vector<uint8_t>& payload, int requestCode,
                    const std::vector<Fault>& faults, bool scan) {
    ReplyPlan plan;
    const auto active = [&](FaultKind kind) { return Active(faults, kind, scan); };
    // Silence overrides the other faults, and the plan returns with no sends.
    if (active(FaultKind::kNoReply) != nullptr) {
        plan.silent = true;
        return plan;
    }
    if (const Fault* late = active(FaultKind::kLateReply)) {
        plan.delay = Clock::Millis(late->value);
    }
    if (const Fault* wrong = active(FaultKind::kWrongSource)) {
        plan.wrongSource = true;
        plan.wrongSourceAddress = wrong->address;
    }

    // A foreign code is one the host is not waiting for: by default that of the reply to the
    // command after next.
    const Fault* foreignFirst = active(FaultKind::kForeignCodeFirst);
    // An explicit code wins; value 0 selects the default, so reply code 101 gives 103. The sum may
    // pass 16 bits and is masked when encoded: 0xFFFF + 2 becomes 0x0001.
    const int foreignCode =
        foreignFirst != nullptr && foreignFirst->value != 0 ? foreignFirst->value : replyCode + 2;
    std::vector<std::vector<uint8_t>> frames;
    // This branch leaves out the real reply, so foreign-code-first and device-failure have no
    // effect beside it.
    if (active(FaultKind::kForeignCodes) != nullptr) {
        frames.push_back(EncodeFrame((replyCode + 2) & 0xFFFF, payload));
    } else {
        if (foreignFirst != nullptr) {
            frames.push_back(EncodeFrame(foreignCode & 0xFFFF, payload));
        }
        if (active(FaultKind::kDeviceFailure) != nullptr) {
            // The request code goes out high byte first: 0x1234 becomes the bytes 0x12, 0x34.
            frames.push_back(EncodeFrame(kFailureReplyCode, {static_cast<uint8_t>(requestCode >> 8),
                                                             static_cast<uint8_t>(requestCode)}));
        } else {
            frames.push_back(EncodeFrame(replyCode, payload));
        }
    }
    // The checksum faults hit a leading foreign frame as well as the reply. Adding one in a byte
    // wraps 255 to 0, so the sum always changes.
    for (std::vector<uint8_t>& frame : frames) {
        if (active(FaultKind::kBadHeaderChecksum) != nullptr) {
            frame[5] = static_cast<uint8_t>(frame[5] + 1);
        }
        if (active(FaultKind::kBadPayloadChecksum) != nullptr) {
            frame.back() = static_cast<uint8_t>(frame.back() + 1);
        }
        plan.sends.push_back({std::move(frame)});
    }

    // Splitting cuts the last frame (the reply itself) in the middle.
    const Fault* splitConnections = active(FaultKind::kSplitConnections);
    const Fault* splitWrites = active(FaultKind::kSplitWrites);
    // split-connections takes precedence when both split faults are active.
    const Fault* split = splitConnections != nullptr ? splitConnections : splitWrites;
    if (split == nullptr) {
        return plan;
    }
    // This reference is good only until the push_back calls below, which may move the vector's
    // storage. The second half is therefore copied and the first cut short before that. A 13-byte
    // frame splits into 6 and 7 bytes.
    Transmission& last = plan.sends.back();
    const auto middle = last.bytes.begin() + static_cast<long>(last.bytes.size() / 2);
    const std::vector<uint8_t> second(middle, last.bytes.end());
    last.bytes.erase(middle, last.bytes.end());
    // split-connections=MS:PIECES: the second connection gets its half in PIECES writes (no
    // more than it has bytes), the first after MS, the others a short gap apart.
    const size_t pieces = split == splitConnections
                              ? std::clamp<size_t>(static_cast<size_t>(std::max(1, split->value2)),
                                                   1, std::max<size_t>(1, second.size()))
                              : 1;
    for (size_t i = 0; i < pieces; ++i) {
        // Scaled bounds cover the half without gaps or overlap: 7 bytes in 3 pieces are cut at 0,
        // 2, 4 and 7. As pieces never exceeds a non-empty half's size, none comes out empty.
        const auto from = second.begin() + static_cast<long>(i * second.size() / pieces);
        const auto to = second.begin() + static_cast<long>((i + 1) * second.size() / pieces);
        const bool first = i == 0;
        // Only the first piece of split-connections opens a connection; split-writes and later
        // pieces continue on the current one.
        plan.sends.push_back({std::vector<uint8_t>(from, to),
                              Clock::Millis(first ? split->value : Fault::kSplitPieceGapMs),
                              first && split == splitConnections});
    }
    return plan;
}

}  // namespace kora::sim::internal
