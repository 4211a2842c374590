#pragma once

// What every front end does to one device (kora-ctl on one address, a bulk command on each of
// many, the Devices page through the bulk commands): each step exists once, here; the front
// ends word the outcome their own way.

#include <functional>
#include <optional>
#include <string>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "config/DeviceStatus.h"
#include "config/SettingsTable.h"
#include "config/SetupUpdate.h"
#include "link/DeviceHandle.h"

namespace kora::fleet {

// Every setting of the device's kind into `values` (ReadSetup); how many reads failed. Whether
// the device answered at all, and why not, the handle tells.
int ReadSettings(DeviceHandle& device, SettingValues& values);
// The device's status (link, video lock, HDCP; a receiver's transmitter too).
DeviceStatus ReadStatus(DeviceHandle& device);

// The new values of `set` for one device, from what was read of it; nothing, with the reason
// in `error`, when the device cannot take them (a key of the other kind, a row of several
// settings that could not be completed). Called before anything is written to the device.
using WantedFor = std::function<std::optional<SettingValues>(
    SetupKind kind, const SettingValues& read, std::string* error)>;

// How writing settings to one device ended.
struct SetOutcome {
    enum class End {
        kNoAnswer,   // its first read failed: nothing written (the handle says why)
        kRefused,    // `wantedFor` gave nothing: nothing written (`problem` says why)
        kOtherUnit,  // another unit answers at its address: nothing written (`problem`)
        kUpdated,    // the rows that differ were written, or one failed (`update`)
    };
    End end = End::kNoAnswer;
    SettingValues read;
    std::string problem;
    UpdateOutcome update;
};

// Reads the device, asks `wantedFor` for its new values, checks that the unit `expected`
// (when given) answers there, and writes only the rows that differ (RunUpdate).
SetOutcome SetSettings(DeviceHandle& device, const WantedFor& wantedFor,
                       const std::optional<MacAddress>& expected = std::nullopt);

// Command 240 (reboot) or 35 (factory reset); true when the device confirmed it.
bool Restart(DeviceHandle& device, bool factoryReset);
// After a confirmed restart: the restart grace (a device asked at once still answers from
// before it went), then a wait for its link up. False when the link was not reported up within
// kLinkWaitBound or `stop` fired.
bool AwaitLinkAfterRestart(DeviceHandle& device, const Clock& clock, const StopSignal& stop);

}  // namespace kora::fleet
