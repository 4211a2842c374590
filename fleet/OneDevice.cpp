#include "fleet/OneDevice.h"

#include "config/SetupRead.h"
#include "fleet/KnownUnit.h"

namespace kora::fleet {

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

}  // namespace kora::fleet
