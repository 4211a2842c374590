#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "common/StopSignal.h"
#include "config/SettingsTable.h"
#include "link/Device.h"
#include "link/LinkError.h"

namespace kora {
class Link;
}

namespace kora::fleet {

// One device as the fleet layer talks to it: the setup commands bound to its address and kind
// over the per-device exchanges of `link`. Every exchange ends early when `jobStop` fires (the
// run is stopped, or the job's deadline passed). A device that fails its first command before
// answering any is given up: `stop()` fires, and sequences that look at it send nothing more,
// so a silent device costs one reply wait, not one per command.
class FleetDevice {
public:
    FleetDevice(Link& link, const Ipv4& ip, SetupKind kind, const StopSignal& jobStop);
    FleetDevice(const FleetDevice&) = delete;
    FleetDevice& operator=(const FleetDevice&) = delete;

    Device& commands() { return device_; }
    // Fires when the job stops or the device was given up; pass it to the setup sequences.
    const StopSignal& stop() const { return giveUp_; }
    const Ipv4& ip() const { return device_.ip(); }
    SetupKind kind() const { return kind_; }
    bool Answered() const { return answered_.load(); }
    // Why the last failed command failed, as the operator reads it ("no reply within 10 s").
    std::string LastFailureText() const;
    std::string FirstFailureText() const;
    // True when the first failure lay with this computer (no socket), not the device.
    bool FailedHere() const { return IsLocalLinkError(firstFailure_.load()); }

private:
    SetupKind kind_;
    StopSignal jobStop_;
    StopSignal giveUp_;
    Device device_;
    std::atomic<bool> answered_{false};
    std::atomic<LinkError> firstFailure_{LinkError::kNone};
    std::atomic<LinkError> lastFailure_{LinkError::kNone};
};

// Whether the unit at the device's address is the one meant: reads its MAC address
// (command 27) and compares it with `expected`. Empty when they match; else why nothing may be
// written to it ("another unit answers at A: MAC X, expected Y", or why the read failed).
// Addresses change hands (a swapped unit, a DHCP lease), so this comes right before the first
// write.
std::string IdentityProblem(FleetDevice& device, const MacAddress& expected);
// Opens `device` on `ip` and checks which unit answers there (IdentityProblem). A MAC read that
// got no answer at all is tried once more on a fresh handle, so that one lost packet does not
// cost the device its turn; a unit that answers with another MAC is refused at once. The
// handle stays open for what follows.
std::string OpenKnownUnit(std::optional<FleetDevice>& device, Link& link, const Ipv4& ip,
                          SetupKind kind, const StopSignal& jobStop, const MacAddress& expected);
// "another unit answers at A: MAC X, expected Y".
std::string AnotherUnitText(const Ipv4& at, const MacAddress& found, const MacAddress& expected);

}  // namespace kora::fleet
