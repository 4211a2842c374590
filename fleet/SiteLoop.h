#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "fleet/Events.h"
#include "fleet/Inventory.h"

namespace kora {
class Link;
}

// The loop that keeps a site's inventory fresh for as long as a program watches it: a scan now
// and then, status rounds in between. `kora-ctl monitor` and `kora-ctl serve` both run it.
namespace kora::fleet {

struct SiteLoopOptions {
    InventoryOptions inventory;        // each scan's time, targets and parallel reads
    Clock::Millis scanEvery{60'000};   // a new scan this long after the last one ended
    Clock::Millis statusEvery{5'000};  // one status round per period
    int parallel = 16;                 // status reads at once
};

// What the loop tells as it goes; each is called on the loop's thread (any may be empty).
struct SiteLoopHooks {
    // A scan ended after `took`, finding `found` devices.
    std::function<void(std::chrono::duration<double> took, size_t found)> scanned;
    // A status round ended after `took`: `polled` reads taken in, `answered` of them answered.
    std::function<void(std::chrono::duration<double> took, size_t polled, size_t answered)> rounded;
    // What the round's reads changed, in the devices' order.
    std::function<void(const std::vector<Event>& events)> changed;
    // The inventory as it stands after every scan and every round.
    std::function<void(const std::vector<InventoryDevice>& devices)> publish;
};

// Runs until `stop` fires. A scan (and the reads of what it finds) runs beside the status
// polls, so a rescan that waits for silent devices does not hold the others' status; before
// the first scan there is nothing to poll, so the loop waits for it. A scan or a round cut
// short by the stop reports nothing.
void RunSiteLoop(Link& link, const SiteLoopOptions& options, const SiteLoopHooks& hooks,
                 const StopSignal& stop, const Clock& clock);

}  // namespace kora::fleet
