#pragma once

#include <cstdint>
#include <string>

#include "link/LinkError.h"
#include "upgrade/UploadState.h"

namespace kora {

// How an upload ended, judged once for kora-ctl's upgrade and the fleet's rollout alike from
// what the upload procedure returned and what the device last reported.
enum class UploadEnd : uint8_t {
    kSucceeded,       // the device reported success
    kFailed,          // it reported another end state, or a code without a message
    kTimedOut,        // no end state came within the time allowed
    kStoppedSending,  // stopped before the device had accepted every byte
    kStoppedWaiting,  // stopped after the last byte, while waiting for the end state
};

struct UploadVerdict {
    UploadEnd end = UploadEnd::kFailed;
    int32_t state = 0;     // the state the device last reported
    int32_t accepted = 0;  // image bytes the device accepted
    int32_t size = 0;      // of the image
};

// `result` is what TxFirmwareUpload or RxFirmwareUpload returned, `progress` what the upload
// left behind, `size` the image's.
UploadVerdict JudgeUpload(int result, const UploadProgress& progress, int32_t size);

// "at byte 4096 of 24576 (the bytes before it were accepted)": where a kStoppedSending upload
// stopped.
std::string StoppedAtText(const UploadVerdict& verdict);

// "no final state within 20 s; the device last reported state 1", for kTimedOut: `within`
// and `state` as the caller writes them.
std::string NoFinalStateText(const std::string& within, const std::string& state);

// The device's end state in words: its message, and after an upload whose exchanges failed
// five times in a row, what the last one ran into (when `lastError` names it); for a code
// without a message, that it has none.
std::string EndStateText(int32_t state, LinkError lastError = LinkError::kNone);

}  // namespace kora
