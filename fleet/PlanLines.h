#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fleet/PlanFile.h"

namespace kora::fleet {

// One line of a plan as an operator reads it, texts from the devices and the file made
// printable.
struct PlanLine {
    // "10.0.0.5 (Stage left) 001B2C000102" for a line of a device that changes; empty for a
    // line of the plan as a whole (a note, a check's refusal).
    std::string device;
    // "osdMode: 1 -> 2", "netmask: 255.255.255.0 (unchanged, sent with the address)",
    // "then restart, ...", "not found: ...", "refused: ...".
    std::string what;
    // The device of `plan.devices` the line belongs to; nothing for the plan's own lines.
    std::optional<size_t> devicePlan;
};

// "10.0.0.5 (Stage left)": a device of a plan, printable.
std::string PlannedDeviceLabel(const PlannedDevice& device);

// The one rendering of a plan, for kora-ctl and the plan dialog alike: per device that
// changes, each row as KEY: read -> write (a row sent along unchanged says so) and the restart
// an address change needs; then the notes; with `checks`, every problem a check found.
std::vector<PlanLine> PlanLines(const PlanData& plan, bool checks);

// The lines as text: each device that changes under a "DEVICE:" heading, its lines indented
// by two spaces, the plan's own lines after them, and "nothing differs" when `differs` is
// false. Every line ends in "\n".
std::string PlanText(const PlanData& plan, bool differs, bool checks);

}  // namespace kora::fleet
