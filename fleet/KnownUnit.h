#pragma once

#include <optional>
#include <string>

#include "common/StopSignal.h"
#include "link/DeviceHandle.h"

namespace kora {
class Link;
}

namespace kora::fleet {

// How the fleet layer gives up a device that fails its first command before answering any: the
// handle's stop() fires, so the setup sequences it is passed to send nothing more and a silent
// device costs one reply wait, not one per command.
inline constexpr DeviceHandle::Silence kFleetSilence = DeviceHandle::Silence::kMarkStop;

// Whether the unit at the device's address is the one meant: reads its MAC address
// (command 27) and compares it with `expected`. Empty when they match; else why nothing may be
// written to it ("another unit answers at A: MAC X, expected Y", or why the read failed).
// Addresses change hands (a swapped unit, a DHCP lease), so this comes right before the first
// write.
std::string IdentityProblem(DeviceHandle& device, const MacAddress& expected);
// Opens `device` on `ip` and checks which unit answers there (IdentityProblem). A MAC read that
// got no answer at all is tried once more on a fresh handle, so that one lost packet does not
// cost the device its turn; a unit that answers with another MAC is refused at once. The
// handle stays open for what follows.
std::string OpenKnownUnit(std::optional<DeviceHandle>& device, Link& link, const Ipv4& ip,
                          SetupKind kind, const StopSignal& jobStop, const MacAddress& expected);
// "another unit answers at A: MAC X, expected Y".
std::string AnotherUnitText(const Ipv4& at, const MacAddress& found, const MacAddress& expected);

}  // namespace kora::fleet
