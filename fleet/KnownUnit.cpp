#include "fleet/KnownUnit.h"

#include "common/Ipv4.h"
#include "config/SetupFormat.h"
#include "discovery/DeviceRegistry.h"

namespace kora::fleet {

std::string IdentityProblem(DeviceHandle& device, const MacAddress& expected) {
    MacAddress mac{};
    if (device.commands().GetMacAddress(mac) != 0) {
        return "its MAC address could not be read (" + device.LastFailureText() +
               "), so it is not known which unit answers at " + FormatIpv4(device.ip());
    }
    if (mac != expected) {
        return AnotherUnitText(device.ip(), mac, expected);
    }
    return {};
}

std::string OpenKnownUnit(std::optional<DeviceHandle>& device, Link& link, const Ipv4& ip,
                          SetupKind kind, const StopSignal& jobStop, const MacAddress& expected) {
    std::string problem;
    for (int tries = 0; tries < 2; ++tries) {
        device.emplace(link, ip, kind, jobStop, kFleetSilence);
        problem = IdentityProblem(*device, expected);
        if (problem.empty() || device->Answered() || jobStop.Stopped()) {
            break;
        }
    }
    return problem;
}

std::string AnotherUnitText(const Ipv4& at, const MacAddress& found, const MacAddress& expected) {
    return "another unit answers at " + FormatIpv4(at) + ": MAC " + FormatMac(found) +
           ", expected " + FormatMac(expected);
}

}  // namespace kora::fleet
