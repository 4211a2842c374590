// One judgement of how an upload ended, for kora-ctl's upgrade and the rollout alike.
#include <gtest/gtest.h>

#include "upgrade/FirmwareUpload.h"
#include "upgrade/UploadVerdict.h"

namespace kora {
namespace {

struct VerdictCase {
    const char* name;
    int result;
    int32_t state;
    int32_t accepted;
    UploadEnd end;
};

TEST(JudgeUpload, TellsHowTheUploadEnded) {
    constexpr int32_t kSize = 1000;
    const VerdictCase cases[] = {
        {"Success", 0, UploadState::UpgradeSuccess, kSize, UploadEnd::kSucceeded},
        // A device may report success before the last piece was acknowledged.
        {"EarlySuccess", 0, UploadState::UpgradeSuccess, 500, UploadEnd::kSucceeded},
        {"DeviceRefused", 0, UploadState::InvalidFirmwareType, 0, UploadEnd::kFailed},
        {"NoAnswer", -1, UploadState::NoResponse, 0, UploadEnd::kFailed},
        {"UnknownCode", 0, 77, kSize, UploadEnd::kFailed},
        // Success reported, but only after the time was up, is not taken.
        {"LateSuccess", kUploadTimedOut, UploadState::UpgradeSuccess, kSize, UploadEnd::kTimedOut},
        {"StillUpgrading", kUploadTimedOut, UploadState::Upgrading, kSize, UploadEnd::kTimedOut},
        {"StoppedSending", kUploadCancelled, UploadState::Uploading, 999,
         UploadEnd::kStoppedSending},
        {"StoppedWaiting", kUploadCancelled, UploadState::Upgrading, kSize,
         UploadEnd::kStoppedWaiting},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        UploadProgress progress;
        progress.uploadState = c.state;
        progress.acceptedBytes = c.accepted;
        const UploadVerdict verdict = JudgeUpload(c.result, progress, kSize);
        EXPECT_EQ(verdict.end, c.end);
        EXPECT_EQ(verdict.state, c.state);
        EXPECT_EQ(verdict.accepted, c.accepted);
    }
}

TEST(EndStateText, NamesTheLastExchangeFailureOnlyWhenTheExchangesFailed) {
    EXPECT_EQ(EndStateText(UploadState::UploadFailed, LinkError::kNoReply),
              std::string(UploadStateMessageFor(UploadState::UploadFailed)->text) + " (" +
                  LinkErrorText(LinkError::kNoReply) + ")");
    EXPECT_EQ(EndStateText(UploadState::UploadFailed),
              UploadStateMessageFor(UploadState::UploadFailed)->text);
    // The device's own refusal says nothing of the link.
    EXPECT_EQ(EndStateText(UploadState::UpgradeFailed, LinkError::kNoReply),
              UploadStateMessageFor(UploadState::UpgradeFailed)->text);
    EXPECT_EQ(EndStateText(77, LinkError::kNoReply),
              "the upgrade ended with code 77, which has no message of its own");
}

TEST(StoppedAtText, SaysWhereTheUploadStopped) {
    UploadProgress progress;
    progress.acceptedBytes = 4096;
    EXPECT_EQ(StoppedAtText(JudgeUpload(kUploadCancelled, progress, 24576)),
              "at byte 4096 of 24576 (the bytes before it were accepted)");
}

}  // namespace
}  // namespace kora
