#include "fleet/FleetDevice.h"

#include "common/Ipv4.h"
#include "config/SetupFormat.h"
#include "discovery/DeviceRegistry.h"

namespace kora::fleet {

FleetDevice::FleetDevice(Link& link, const Ipv4& ip, SetupKind kind, const StopSignal& jobStop)
    : kind_(kind), jobStop_(jobStop), device_(link, ip, kind, jobStop_) {
    device_.SetResultHook([this](int result) {
        if (result == 0) {
            answered_ = true;
        } else {
            // The hook runs on the command's thread right after it: the reason is its own.
            const LinkError reason = LastLinkError();
            LinkError none = LinkError::kNone;
            // The exchange succeeds only while kNone is stored, so the first reason stays while
            // lastFailure_ moves on. A failed exchange overwrites `none`, hence a fresh one per
            // call.
            firstFailure_.compare_exchange_strong(none, reason);
            lastFailure_ = reason;
            // Failures after an answer do not give the device up: success then failure carries on,
            // failure first stops.
            if (!answered_) {
                giveUp_.Stop();
            }
        }
        if (jobStop_.Stopped()) {
            giveUp_.Stop();
        }
    });
}

std::string FleetDevice::LastFailureText() const {
    return LinkErrorText(lastFailure_.load());
}

std::string FleetDevice::FirstFailureText() const {
    return LinkErrorText(firstFailure_.load());
}

std::string IdentityProblem(FleetDevice& device, const MacAddress& expected) {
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

std::string OpenKnownUnit(std::optional<FleetDevice>& device, Link& link, const Ipv4& ip,
                          SetupKind kind, const StopSignal& jobStop, const MacAddress& expected) {
    std::string problem;
    for (int tries = 0; tries < 2; ++tries) {
        device.emplace(link, ip, kind, jobStop);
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
