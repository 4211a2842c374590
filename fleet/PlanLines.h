#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fleet/SiteFile.h"
#include "fleet/SitePlan.h"

namespace kora::fleet {

// One line of a plan as an operator reads it: the device and what would change on it, texts
// from the devices and the file made printable.
struct PlanLine {
    std::string device;  // "Stage left (10.0.0.5) 001B2C000102"
    std::string what;    // "osdMode: 1 -> 2", "not found", "not in the file", ...
    // The plan's device this line belongs to (an index into plan.devices); nothing for
    // devices that are not changed.
    std::optional<size_t> devicePlan;
};

// Every difference of `plan`: per device found, each setting whose value differs (device
// value -> file value) or why it cannot take its entry; then the file's devices not found,
// the devices found that the file does not hold and those whose MAC could not be read.
std::vector<PlanLine> PlanLines(const SitePlan& plan, const SiteFile& site,
                                const std::vector<InventoryDevice>& devices);

}  // namespace kora::fleet
