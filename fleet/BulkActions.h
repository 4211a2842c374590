#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "config/SettingsTable.h"
#include "fleet/OneDevice.h"
#include "fleet/ParallelRunner.h"

namespace kora {
class Link;
}

namespace kora::fleet {

// One device a bulk command works on.
struct BulkTarget {
    Ipv4 address{};
    SetupKind kind = SetupKind::kRx;
    // The unit meant, when known (from the inventory that chose it): nothing is written to the
    // address unless this MAC address answers there right before.
    std::optional<MacAddress> mac;
};

enum class BulkAction { kReboot, kFactoryReset, kSet };

// What a bulk command did to one device.
struct BulkResult {
    bool ok = false;
    std::string detail;  // what was done ("reboot confirmed", "written: osdMode"), or why not
};

struct BulkOptions {
    BulkAction action = BulkAction::kReboot;
    WantedFor wanted;   // kSet
    bool wait = false;  // kReboot, kFactoryReset: wait until the device reports its link up
    RunLimits limits;
};

// Runs the action on every target, at most limits.parallel at once. `set` reads each device
// and writes only the rows that differ (RunUpdate). `done(i, result)` is called in the
// targets' order as results come in, never two at once. Returns every result in that order;
// a device the run never reached (stopped) fails with "not started: interrupted".
std::vector<BulkResult> RunBulk(Link& link, const std::vector<BulkTarget>& targets,
                                const BulkOptions& options, const StopSignal& stop,
                                const std::function<void(size_t, const BulkResult&)>& done = {},
                                const Clock& clock = RealClock());

// Names joined by ", " ("osdMode, deviceName"); "nothing" when there are none.
std::string KeyList(const std::vector<std::string>& keys);
// For a row whose write the stop cut short: its request may have gone out and been taken,
// with the answer unread.
std::string CutShortText(const std::string& row);

}  // namespace kora::fleet
