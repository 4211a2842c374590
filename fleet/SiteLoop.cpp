/*
 * Alternates inventory scans with status rounds until the stop signal fires. A scan fills a vector
 * of its own on a separate thread, and the loop's thread merges it into `devices` between two
 * rounds, so a merge never overlaps a round. Hooks run on the loop's thread, and a slow one delays
 * the next round.
 */
#include "fleet/SiteLoop.h"

#include <future>
#include <memory>
#include <utility>

namespace kora::fleet {

using Millis = Clock::Millis;

void RunSiteLoop(Link& link, const SiteLoopOptions& options, const SiteLoopHooks& hooks,
                 const StopSignal& stop, const Clock& clock) {
    std::vector<InventoryDevice> devices;
    // Polls `devices`; made anew after each scan, which changes them.
    std::unique_ptr<StatusWatch> watch;
    // A future from std::async waits for its task when destroyed, so leaving the loop during a
    // scan blocks until that scan returns. This keeps the references the task captured valid.
    std::future<std::vector<InventoryDevice>> scanning;
    Millis scanStarted{0};
    Millis nextScan = clock.Now();
    while (!stop.Stopped()) {
        if (!scanning.valid() && clock.Now() >= nextScan) {
            scanStarted = clock.Now();
            scanning = std::async(std::launch::async, [&] {
                return TakeInventory(link, options.inventory, stop, {}, clock);
            });
        }
        // Without a watch the readiness test is skipped and get() below blocks, so the first pass
        // always ends with a watch or a stop. get() also empties the future, which lets the next
        // scan start.
        if (scanning.valid() &&
            (watch == nullptr || scanning.wait_for(Millis(0)) == std::future_status::ready)) {
            auto found = scanning.get();
            if (stop.Stopped()) {
                break;  // a scan cut short says nothing of the devices it did not reach
            }
            if (hooks.scanned) {
                hooks.scanned(clock.Now() - scanStarted, found.size());
            }
            watch.reset();
            MergeScan(devices, std::move(found));
            watch = std::make_unique<StatusWatch>(link, devices, options.parallel, clock);
            nextScan = clock.Now() + options.scanEvery;
            if (hooks.publish) {
                hooks.publish(devices);
            }
            continue;
        }
        const Millis started = clock.Now();
        const auto events = watch->Round(options.statusEvery, stop);
        if (stop.Stopped()) {
            break;  // a round cut short by the stop reports nothing it did not read
        }
        if (hooks.changed) {
            hooks.changed(events);
        }
        if (hooks.rounded) {
            hooks.rounded(clock.Now() - started, watch->LastEnded(), watch->LastAnswered());
        }
        if (hooks.publish) {
            hooks.publish(devices);
        }
    }
}

}  // namespace kora::fleet
