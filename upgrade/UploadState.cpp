/*
 * Translates upload state codes into result messages and builds the status texts shown while an
 * upgrade runs. One table answers both whether a code ends the display and what is said then, so
 * the two cannot disagree.
 */
#include "upgrade/UploadState.h"

#include <cstdio>

namespace kora {

namespace {

struct StateRow {
    int32_t code;
    UploadStateMessage message;
};

// A code becomes an end state by having a row here; the running states 0 and 1 must stay out.
constexpr StateRow kEndStates[] = {
    {UploadState::UpgradeSuccess, {"Firmware Upgrade Is Success!", false}},
    {UploadState::UpgradeFailed, {"Firmware Upgrade Is Failed!", true}},
    {UploadState::UploadFailed, {"Firmware Upload Is Failed!", true}},
    {UploadState::NoResponse, {"No Response From Target System!", true}},
    {UploadState::InvalidFirmwareType, {"Invalid Firmware Type!", true}},
    {UploadState::InvalidFirmwareSize, {"Invalid Firmware Size!", true}},
    {UploadState::WrongUploadPosition, {"Wrong Upload Position!", true}},
    {UploadState::InvalidWriteSize, {"Invalid Write Size!", true}},
    {UploadState::MemoryAllocationFailed, {"Target Device Memory Allocation Is Failed!", true}},
};

}  // namespace

bool IsUploadEndState(int32_t code) {
    return UploadStateMessageFor(code).has_value();
}

std::optional<UploadStateMessage> UploadStateMessageFor(int32_t code) {
    for (const StateRow& row : kEndStates) {
        if (row.code == code) {
            return row.message;
        }
    }
    return std::nullopt;
}

std::string UploadingText(int32_t uploadPosition) {
    char text[64];
    std::snprintf(text, sizeof text, "Uploading - (%d Byte)", static_cast<int>(uploadPosition));
    return text;
}

std::string UpgradingText(int dots) {
    // The sign is tested before the cast, which would turn -1 into a huge length.
    return "Upgrading" + std::string(dots > 0 ? static_cast<size_t>(dots) : 0, '.');
}

int NextUpgradingDots(int dots, int maxDots) {
    // With `maxDots` 9, 8 gives 9 and 9 gives 0; a negative count also restarts at 0.
    return dots >= maxDots || dots < 0 ? 0 : dots + 1;
}

}  // namespace kora
