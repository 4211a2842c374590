/*
 * Writes a group ID to one receiver over a single device handle, then polls the receiver until it
 * names the wanted transmitter. The optional checks of the MAC address and of the group ID the
 * operator saw come before the write and return early, so a refused route leaves `written` false.
 * After the write, the result keeps apart a setting the receiver took and a route that was seen to
 * work.
 */
#include "fleet/Routing.h"

#include <string>

#include "config/SettingKeys.h"
#include "config/SetupFormat.h"
#include "fleet/KnownUnit.h"

namespace kora::fleet {

RouteResult RouteReceiver(Link& link, const Ipv4& receiver, const Ipv4& transmitter, uint16_t group,
                          const StopSignal& stop, const Clock& clock, Clock::Millis confirmWait,
                          const std::optional<MacAddress>& receiverMac,
                          std::optional<uint16_t> shownGroupId) {
    RouteResult result;
    DeviceHandle device(link, receiver, SetupKind::kRx, stop, kFleetSilence);
    if (receiverMac) {
        if (std::string problem = IdentityProblem(device, *receiverMac); !problem.empty()) {
            result.detail = "group ID not written: " + problem;
            return result;
        }
    }
    if (shownGroupId) {
        uint16_t now = 0;
        if (device.commands().GetGroupId(now) != 0) {
            result.detail = "group ID not written: stale: " + std::string(settings::kGroupId) +
                            " could not be read again (" + device.LastFailureText() + ")";
            return result;
        }
        if (now != *shownGroupId) {
            result.detail = "group ID not written: stale: " + std::string(settings::kGroupId) +
                            " was " + std::to_string(*shownGroupId) + ", now " +
                            std::to_string(now);
            return result;
        }
    }
    if (device.commands().SetGroupId(group) != 0) {
        result.detail = "group ID not written: " + device.LastFailureText();
        return result;
    }
    result.written = true;
    const Clock::Millis end = clock.Now() + confirmWait;
    bool read = false;
    // The limits are tested after the read, so the source is read at least once even when
    // `confirmWait` is zero. A failed read does not end the wait. With the defaults of 10000 ms
    // and 500 ms there are at most about twenty pauses.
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
    // `read` stays true after one good read, so a later failure still reports the last transmitter
    // read.
    result.detail = read ? "not confirmed: follows " + FormatIpv4(result.following)
                         : "not confirmed: " + device.LastFailureText();
    return result;
}

}  // namespace kora::fleet
