#include "fleet/OneDevice.h"

#include "common/DeviceText.h"
#include "config/SetupRead.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/Scan.h"
#include "discovery/ScanTargets.h"
#include "fleet/KnownUnit.h"
#include "upgrade/FirmwareType.h"
#include "upgrade/FirmwareUpload.h"

namespace kora::fleet {

namespace {

bool Holds(const DeviceList& list, const Ipv4& ip) {
    for (const auto& d : list.items) {
        if (d.deviceIp == ip) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<ScannedAs> ScanAddresses(Link& link, const std::vector<Ipv4>& ips, int durationMs,
                                     const StopSignal& stop) {
    ScanOptions options;
    for (const Ipv4& ip : ips) {
        options.targets.push_back(*ParseScanTarget(FormatIpv4(ip)));
    }
    DeviceInfoDb db;
    ScanDevices(link, db, ScanScope::All, durationMs, &stop, options);
    DeviceList tx;
    DeviceList rx;
    db.CopyDeviceList(kKindTx, &tx);
    db.CopyDeviceList(kKindRx, &rx);
    std::vector<ScannedAs> found;
    for (const Ipv4& ip : ips) {
        found.push_back({Holds(tx, ip), Holds(rx, ip)});
    }
    return found;
}

int ReadSettings(DeviceHandle& device, SettingValues& values) {
    return ReadSetup(device.commands(), device.kind(), values, &device.stop());
}

DeviceStatus ReadStatus(DeviceHandle& device) {
    return device.kind() == SetupKind::kTx ? ReadTxStatus(device.commands(), &device.stop())
                                           : ReadRxStatus(device.commands(), &device.stop());
}

SetOutcome SetSettings(DeviceHandle& device, const WantedFor& wantedFor,
                       const std::optional<MacAddress>& expected) {
    SetOutcome outcome;
    ReadSettings(device, outcome.read);
    if (!device.Answered()) {
        return outcome;
    }
    const auto wanted =
        wantedFor ? wantedFor(device.kind(), outcome.read, &outcome.problem) : std::nullopt;
    if (!wanted) {
        outcome.end = SetOutcome::End::kRefused;
        return outcome;
    }
    if (expected) {
        outcome.problem = IdentityProblem(device, *expected);
        if (!outcome.problem.empty()) {
            outcome.end = SetOutcome::End::kOtherUnit;
            return outcome;
        }
    }
    outcome.end = SetOutcome::End::kUpdated;
    outcome.update =
        RunUpdate(device.commands(), device.kind(), outcome.read, *wanted, &device.stop());
    return outcome;
}

bool Restart(DeviceHandle& device, bool factoryReset) {
    Device& commands = device.commands();
    return (factoryReset ? commands.FactoryReset() : commands.Reboot()) == 0;
}

bool AwaitLinkAfterRestart(DeviceHandle& device, const Clock& clock, const StopSignal& stop) {
    return clock.SleepFor(kRestartGrace, &stop) &&
           WaitForLinkUp(device.commands(), clock, kLinkWaitBound, &stop);
}

std::optional<std::string> ReadFirmwareVersion(Device& device, bool transmitter,
                                               int32_t firmwareType) {
    DeviceText32 first{};
    DeviceText32 second{};
    if (!transmitter) {
        if (device.GetFirmwareVersion(first) != 0) {
            return std::nullopt;
        }
        return DecodeDeviceText(first.data(), first.size());
    }
    if (device.GetFirmwareVersions(first, second) != 0) {
        return std::nullopt;
    }
    const DeviceText32& version = VersionOfType(firmwareType, first, second);
    return DecodeDeviceText(version.data(), version.size());
}

UploadRun UploadFirmware(Link& link, const Ipv4& address, bool transmitter, int32_t firmwareType,
                         const std::vector<uint8_t>& image, UploadProgress& progress,
                         const StopSignal& stop, Clock::Millis limit) {
    const auto size = static_cast<int32_t>(image.size());
    const int result = transmitter ? TxFirmwareUpload(link, address, firmwareType, image.data(),
                                                      size, 1, progress, &stop, limit)
                                   : RxFirmwareUpload(link, address, image.data(), size, 1,
                                                      progress, &stop, limit);
    // Taken at once: the reason is this thread's last exchange's.
    const LinkError lastError = LastLinkError();
    return {JudgeUpload(result, progress, size), lastError};
}

}  // namespace kora::fleet
