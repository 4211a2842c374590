/*
 * Condenses an upload's return value and the progress atomics into one plain verdict, and words
 * the ways an upload can end. JudgeUpload reads each atomic once; the text functions work on
 * copied values alone. Judge only after the upload has returned, since the two loads are separate
 * and a running upload could change between them.
 */
#include "upgrade/UploadVerdict.h"

#include "upgrade/FirmwareUpload.h"

namespace kora {

UploadVerdict JudgeUpload(int result, const UploadProgress& progress, int32_t size) {
    UploadVerdict verdict;
    verdict.state = progress.uploadState.load();
    verdict.accepted = progress.acceptedBytes.load();
    verdict.size = size;
    if (result == kUploadCancelled) {
        // With size 24576, a stop at 4096 is kStoppedSending and one at 24576 kStoppedWaiting; an
        // empty image also gives the latter.
        verdict.end =
            verdict.accepted < size ? UploadEnd::kStoppedSending : UploadEnd::kStoppedWaiting;
    } else if (result == kUploadTimedOut) {
        verdict.end = UploadEnd::kTimedOut;
    } else {
        // Any other result is ignored here: the last reported state alone decides.
        verdict.end = verdict.state == UploadState::UpgradeSuccess ? UploadEnd::kSucceeded
                                                                   : UploadEnd::kFailed;
    }
    return verdict;
}

std::string StoppedAtText(const UploadVerdict& verdict) {
    return "at byte " + std::to_string(verdict.accepted) + " of " + std::to_string(verdict.size) +
           " (the bytes before it were accepted)";
}

std::string NoFinalStateText(const std::string& within, const std::string& state) {
    return "no final state within " + within + "; the device last reported state " + state;
}

std::string EndStateText(int32_t state, LinkError lastError) {
    const auto message = UploadStateMessageFor(state);
    if (!message) {
        return "the upgrade ended with code " + std::to_string(state) +
               ", which has no message of its own";
    }
    std::string text(message->text);
    // Other end states keep their bare message, even when lastError is set.
    if ((state == UploadState::UploadFailed || state == UploadState::NoResponse) &&
        lastError != LinkError::kNone) {
        text += std::string(" (") + LinkErrorText(lastError) + ")";
    }
    return text;
}

}  // namespace kora
