#include "fleet/Routing.h"

#include "config/SetupFormat.h"
#include "fleet/FleetDevice.h"

namespace kora::fleet {

RouteResult RouteReceiver(Link& link, const Ipv4& receiver, const Ipv4& transmitter,
                          uint16_t groupId, const StopSignal& stop, const Clock& clock,
                          Clock::Millis confirmWait, const std::optional<MacAddress>& receiverMac) {
    RouteResult result;
    FleetDevice device(link, receiver, SetupKind::kRx, stop);
    if (receiverMac) {
        if (std::string problem = IdentityProblem(device, *receiverMac); !problem.empty()) {
            result.detail = "group ID not written: " + problem;
            return result;
        }
    }
    if (device.commands().SetGroupId(groupId) != 0) {
        result.detail = "group ID not written: " + device.LastFailureText();
        return result;
    }
    result.written = true;
    const Clock::Millis end = clock.Now() + confirmWait;
    bool read = false;
    for (;;) {
        Ipv4 following{};
        if (device.commands().GetSourceTxIp(following) == 0) {
            read = true;
            result.following = following;
            if (following == transmitter) {
                result.confirmed = true;
                result.detail = "confirmed";
                return result;
            }
        }
        if (stop.Stopped() || clock.Now() >= end || !clock.SleepFor(kRouteConfirmPoll, &stop)) {
            break;
        }
    }
    result.detail = read ? "not confirmed: follows " + FormatIpv4(result.following)
                         : "not confirmed: " + device.LastFailureText();
    return result;
}

}  // namespace kora::fleet
