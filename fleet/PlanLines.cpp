/*
 * Turns a fleet plan into lines an operator can read. PlanLines walks the changing devices in plan
 * order, then the notes and, on request, the problems; PlanText joins the same lines into one
 * string and sets a heading wherever the device index changes. Names, values, notes and problems
 * pass through Printable before they reach a line.
 */
#include "fleet/PlanLines.h"

#include "common/TerminalText.h"
#include "config/SetupFormat.h"
#include "config/SetupMappings.h"

namespace kora::fleet {

std::string PlannedDeviceLabel(const PlannedDevice& device) {
    return FormatIpv4(device.address) + " (" + Printable(device.name) + ")";
}

std::vector<PlanLine> PlanLines(const PlanData& plan, bool checks) {
    std::vector<PlanLine> lines;
    for (size_t p = 0; p < plan.devices.size(); ++p) {
        const PlannedDevice& device = plan.devices[p];
        if (!device.Changes()) {
            continue;
        }
        const std::string label = PlannedDeviceLabel(device) + " " + FormatMac(device.mac);
        for (const PlannedRow& row : device.rows) {
            const std::string read =
                row.read ? FormatSettingValue(*row.setting, *row.read) : std::string(kNotReadText);
            std::string what = std::string(row.setting->key) + ": " + Printable(read);
            // A value that was never read has nothing to compare with, so such a row takes the
            // arrow form even if the device already holds the value.
            if (row.read && SameSetting(*row.read, row.write)) {
                what += " (unchanged, sent with the address)";
            } else {
                what += " -> " + Printable(FormatSettingValue(*row.setting, row.write));
            }
            lines.push_back({label, std::move(what), p});
        }
        if (device.restart) {
            lines.push_back({label,
                             "then restart, and find it again by its MAC address at " +
                                 (device.findAt ? FormatIpv4(*device.findAt)
                                                : std::string("the address DHCP gives it")),
                             p});
        }
    }
    for (const std::string& note : plan.notes) {
        lines.push_back({{}, Printable(note), std::nullopt});
    }
    if (checks) {
        for (const std::string& problem : plan.Problems()) {
            lines.push_back({{}, "refused: " + Printable(problem), std::nullopt});
        }
    }
    return lines;
}

std::string PlanText(const PlanData& plan, bool differs, bool checks) {
    std::string text;
    // Holds the index and not the label, so two devices with equal labels still get a heading
    // each. It starts empty, which makes the first device line open one.
    std::optional<size_t> heading;
    for (const PlanLine& line : PlanLines(plan, checks)) {
        if (!line.devicePlan) {
            text += line.what + "\n";
            continue;
        }
        if (line.devicePlan != heading) {
            heading = line.devicePlan;
            text += line.device + ":\n";
        }
        text += "  " + line.what + "\n";
    }
    if (!differs) {
        text += "nothing differs\n";
    }
    return text;
}

}  // namespace kora::fleet
