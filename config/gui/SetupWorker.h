#pragma once

// What the setup pages' workers (the status poller and the countdowns) share. Internal to
// config/gui.

#include <cstdint>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "config/SetupCommands.h"
#include "link/Link.h"

namespace kora {

// What a worker answers to: its own token, its page's worker group and the link's close.
struct SetupWorkerStop {
    StopSignal own;
    StopSignal group;
    StopSignal link;

    bool Stopped() const { return own.Stopped() || group.Stopped() || link.Stopped(); }
    // Sleeps `d` on `clock`; false (early) once any of the three fired.
    bool Sleep(const Clock& clock, Clock::Millis d) const;
};

// The device's commands through the worker's own token. Once the group or the link stops,
// the token fires too, so waits that watch only the token (the link-up wait) end as well.
struct SetupWorkerDevice {
    SetupWorkerDevice(Link& link, const Ipv4& ip, uint8_t kind, SetupWorkerStop& stop);

    DeviceCommands commands;
    LinkSetupCommands device;
};

}  // namespace kora
