#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/Clock.h"
#include "common/DeviceTypes.h"
#include "common/StopSignal.h"
#include "link/CommandSet.h"

namespace kora {
class Link;
}

namespace kora::fleet {

// How long a route waits for the receiver to report the transmitter it was routed to.
inline constexpr Clock::Millis kRouteConfirmWait{10000};
// How often it asks meanwhile.
inline constexpr Clock::Millis kRouteConfirmPoll{500};

// What routing one receiver did.
struct RouteResult {
    bool written = false;    // the receiver took the group ID
    bool confirmed = false;  // and then reported the transmitter it was routed to
    Ipv4 following{};        // the transmitter it reported last (0.0.0.0: none read)
    std::string detail;      // "confirmed", "not confirmed: follows 10.0.0.9", or why not
};

// Routes the receiver at `receiver` to the transmitter at `transmitter`: a receiver shows the
// stream of the transmitter whose group ID equals its own, so this writes `group` (the
// transmitter's) to the receiver (command 5), then reads the transmitter it follows
// (command 263) until it names `transmitter` or `confirmWait` passed. Nothing is sent to
// any other device. With `receiverMac`, the MAC address at `receiver` is read first and
// nothing is written unless it is that one. With `shownGroupId` (the group ID the operator saw
// when choosing the route), the receiver's group ID is read too, and nothing is written when it
// is another by now: the route is a plan of one row, refused like a saved plan ("stale: ...
// was A, now B", the setting named by its key).
RouteResult RouteReceiver(Link& link, const Ipv4& receiver, const Ipv4& transmitter, uint16_t group,
                          const StopSignal& stop, const Clock& clock = RealClock(),
                          Clock::Millis confirmWait = kRouteConfirmWait,
                          const std::optional<MacAddress>& receiverMac = std::nullopt,
                          std::optional<uint16_t> shownGroupId = std::nullopt);

}  // namespace kora::fleet
