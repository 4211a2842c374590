#pragma once

// What the setup pages' workers (the status poller and the countdowns) share. Internal to
// config/gui.

#include <cstdint>
#include <utility>

#include "common/Clock.h"
#include "common/DeviceTypes.h"
#include "common/StopSignal.h"
#include "link/DeviceHandle.h"
#include "link/Link.h"

namespace kora {

// What a worker answers to: its own token, its page's worker group and the link's close.
// One signal fires with any of them, so a sleep watches one descriptor.
struct SetupWorkerStop {
    SetupWorkerStop(StopSignal ownToken, StopSignal groupStop, StopSignal linkStop)
        : own(std::move(ownToken)),
          group(std::move(groupStop)),
          link(std::move(linkStop)),
          any(StopSignal::ChildOf({&own, &group, &link})) {}

    StopSignal own;
    StopSignal group;
    StopSignal link;
    StopSignal any;

    bool Stopped() const { return any.Stopped(); }
    // Sleeps `d` on `clock`; false (early) once any of the three fired.
    bool Sleep(const Clock& clock, Clock::Millis d) const { return clock.SleepFor(d, &any); }
};

}  // namespace kora
