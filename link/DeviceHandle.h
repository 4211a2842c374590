#pragma once

#include <atomic>
#include <string>

#include "common/DeviceTypes.h"
#include "common/StopSignal.h"
#include "link/Device.h"
#include "link/LinkError.h"

namespace kora {

class Clock;
class ExchangeChannel;
class Link;

// One device as a front end talks to it: the setup commands bound to its address and kind over
// the per-device exchanges of `link`, ended early when `stop` fires (Ctrl-C, a closed window, a
// job's deadline). It keeps why the first and the last failed command failed, and it can give
// up a device that fails its first command before answering any, so that a silent device costs
// one reply wait, not one per command, while the other devices of a run go on.
class DeviceHandle {
public:
    // What giving up a silent device does.
    enum class Silence {
        // stop() fires and the handle's exchanges end: nothing more is sent to it.
        kEndExchanges,
        // stop() fires (also once `stop` has, at the next result); sequences that look at it
        // send nothing more, while a command called directly still goes out.
        kMarkStop,
        // Never given up: for a device expected to go quiet (a restart, a watch, a poll).
        kKeepAsking,
    };

    DeviceHandle(Link& link, const Ipv4& ip, SetupKind kind, const StopSignal& stop,
                 Silence silence = Silence::kEndExchanges);
    // Exchanges over `channel` alone, timed by `clock`; for a scripted device in tests.
    DeviceHandle(ExchangeChannel& channel, const Clock& clock, const Ipv4& ip, SetupKind kind,
                 const StopSignal& stop, Silence silence = Silence::kEndExchanges);
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    Device& commands() { return device_; }
    // Fires with `stop` and once the device was given up; pass it to the setup sequences.
    const StopSignal& stop() const { return giveUp_; }
    const Ipv4& ip() const { return device_.ip(); }
    SetupKind kind() const { return device_.kind(); }
    bool IsTx() const { return device_.IsTx(); }
    // True once the device has answered at least one command.
    bool Answered() const { return answered_.load(); }
    // Why the first and the last failed command failed (kNone while none has).
    LinkError FirstFailure() const { return firstFailure_.load(); }
    LinkError LastFailure() const { return lastFailure_.load(); }
    // The same as the operator reads it ("no reply within 10 s").
    std::string FirstFailureText() const { return LinkErrorText(FirstFailure()); }
    std::string LastFailureText() const { return LinkErrorText(LastFailure()); }
    // True when the first failure lay with this computer (no socket), not the device.
    bool FailedHere() const { return IsLocalLinkError(FirstFailure()); }

private:
    // The signal the device's exchanges watch: the handle's own only when giving up ends them.
    const StopSignal& Watched(Silence silence) const;
    void CountResults(Silence silence);

    StopSignal outer_;
    // Marking alone fires it by hand; otherwise it also fires with the outer signal.
    StopSignal giveUp_;
    Device device_;
    std::atomic<bool> answered_{false};
    std::atomic<LinkError> firstFailure_{LinkError::kNone};
    std::atomic<LinkError> lastFailure_{LinkError::kNone};
};

}  // namespace kora
