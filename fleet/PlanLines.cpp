#include "fleet/PlanLines.h"

#include "common/TerminalText.h"
#include "config/SettingKeys.h"
#include "config/SetupFormat.h"

namespace kora::fleet {
namespace {

std::string Label(const InventoryDevice& device) {
    const auto mac = device.Mac();
    return Printable(device.Name()) + " (" + FormatIpv4(device.address) + ")" +
           (mac ? " " + FormatMac(*mac) : std::string());
}

}  // namespace

std::vector<PlanLine> PlanLines(const SitePlan& plan, const SiteFile& site,
                                const std::vector<InventoryDevice>& devices) {
    std::vector<PlanLine> lines;
    for (size_t p = 0; p < plan.devices.size(); ++p) {
        const DevicePlan& d = plan.devices[p];
        const std::string device = Label(devices[d.device]);
        if (!d.problem.empty()) {
            lines.push_back({device, "cannot take its entry: " + Printable(d.problem), p});
        }
        for (const SettingChange& change : d.changes) {
            const std::string now = change.device
                                        ? FormatSettingValue(*change.setting, *change.device)
                                        : std::string("(not read)");
            lines.push_back({device,
                             std::string(change.setting->key) + ": " + Printable(now) + " -> " +
                                 Printable(FormatSettingValue(*change.setting, change.file)),
                             p});
        }
    }
    for (size_t e : plan.notFound) {
        const SiteDevice& entry = site.devices[e];
        std::string name;
        if (const auto it = entry.settings.find(settings::kDeviceName);
            it != entry.settings.end()) {
            name = Printable(SettingText(it->second)) + " ";
        }
        lines.push_back({name + FormatMac(entry.mac), "not found", std::nullopt});
    }
    for (size_t i : plan.notInFile) {
        lines.push_back({Label(devices[i]), "not in the file", std::nullopt});
    }
    for (size_t i : plan.unreadable) {
        lines.push_back({Label(devices[i]), "could not be read: " + Printable(devices[i].problem),
                         std::nullopt});
    }
    return lines;
}

}  // namespace kora::fleet
