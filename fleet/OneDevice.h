#pragma once

// What every front end does to one device (kora-ctl on one address, a bulk command on each of
// many, the Devices page through the bulk commands): each step exists once, here; the front
// ends word the outcome their own way.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "config/DeviceStatus.h"
#include "config/SettingsTable.h"
#include "config/SetupUpdate.h"
#include "link/DeviceHandle.h"
#include "upgrade/UploadState.h"
#include "upgrade/UploadVerdict.h"

namespace kora::fleet {

// How a device answered a scan at one address.
struct ScannedAs {
    bool tx = false;  // as a transmitter
    bool rx = false;  // as a receiver
};
// One scan of `durationMs` that besides the broadcasts asks each of `ips` by unicast (so that
// a device behind a router answers too): what answered at each, in order.
std::vector<ScannedAs> ScanAddresses(Link& link, const std::vector<Ipv4>& ips, int durationMs,
                                     const StopSignal& stop);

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

// The version of the firmware of `firmwareType` that a transmitter (`transmitter`) or a
// receiver reports; nothing when it could not be read (LastLinkError() says why).
std::optional<std::string> ReadFirmwareVersion(Device& device, bool transmitter,
                                               int32_t firmwareType);

// How one upload of a firmware image ended.
struct UploadRun {
    UploadVerdict verdict;
    LinkError lastError = LinkError::kNone;  // of the upload's last exchange
};
// Loads `image` into the device at `address`: a transmitter's firmware of `firmwareType`
// (command 37's type byte) or, with `transmitter` false, a receiver's. `progress` shows the
// upload as it goes; it ends early when `stop` fires, and gives the device `limit` to report
// its final state.
UploadRun UploadFirmware(Link& link, const Ipv4& address, bool transmitter, int32_t firmwareType,
                         const std::vector<uint8_t>& image, UploadProgress& progress,
                         const StopSignal& stop, Clock::Millis limit);

}  // namespace kora::fleet
