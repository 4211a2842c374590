#include "fleet/SitePlan.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "config/SettingKeys.h"
#include "config/SetupFormat.h"
#include "config/SetupUpdate.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/Scan.h"
#include "fleet/BulkActions.h"
#include "fleet/Events.h"
#include "fleet/KnownUnit.h"
#include "fleet/OneDevice.h"
#include "fleet/ParallelRunner.h"

namespace kora::fleet {

namespace {

uint32_t Bits(const Ipv4& a) {
    return uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3];
}

// A netmask is ones then zeros, and not all zeros.
bool ValidNetmask(const Ipv4& mask) {
    const uint32_t bits = Bits(mask);
    return bits != 0 && (~bits & (~bits + 1)) == 0;
}

// Null stands for a setting that was not read, which callers treat differently from a value that
// differs. The pointer leads into `values` and must not outlive it.
const SettingValue* Find(const SettingValues& values, std::string_view key) {
    const auto it = values.find(key);
    return it != values.end() ? &it->second : nullptr;
}

// The entry as an inventory device, so that a selection can be asked about it.
InventoryDevice AsFound(const SiteDevice& entry) {
    InventoryDevice device;
    device.kind = entry.kind;
    device.settings = entry.settings;
    device.settings[settings::kMacAddress] = entry.mac;
    if (const SettingValue* address = Find(entry.settings, settings::kIpAddress)) {
        device.address = Ipv4Of(*address).value_or(Ipv4{});
    }
    return device;
}

// Used for devices straight from the inventory; the overload for PlannedDevice further down prints
// the same form, so messages about a device look alike before and after PlanDataOf.
std::string Label(const InventoryDevice& device) {
    return FormatIpv4(device.address) + " (" + device.Name() + ")";
}

}  // namespace

bool DevicePlan::ChangesNetwork() const {
    return std::any_of(changes.begin(), changes.end(),
                       [](const SettingChange& c) { return c.setting->network; });
}

// A device that cannot be planned counts as a difference although it has no changes. Devices in
// `unreadable` do not count: nothing is known about how they compare with the file.
bool SitePlan::AnyDifference() const {
    const bool changes = std::any_of(devices.begin(), devices.end(), [](const DevicePlan& d) {
        return !d.changes.empty() || !d.problem.empty();
    });
    return changes || !notFound.empty() || !notInFile.empty();
}

std::vector<const Setting*> PlannedSettings(SetupKind kind) {
    std::vector<const Setting*> settings;
    for (const Setting* setting : UpdateOrder(kind)) {
        if (std::string_view(setting->key) != settings::kMacAddress) {
            settings.push_back(setting);
        }
    }
    return settings;
}

SitePlan MakePlan(const SiteFile& site, const std::vector<InventoryDevice>& devices,
                  const Selection& selection) {
    // Each selected device lands in exactly one of `unreadable`, `notInFile` or `devices`; one
    // outside the selection lands in none of them.
    SitePlan plan;
    std::set<size_t> matched;
    // Two devices with one MAC address cannot be told apart: neither takes an entry.
    std::map<MacAddress, int> macCount;
    // Counted over all devices before the selection is applied: when two devices share a MAC
    // address and only one is selected, the count is still 2 and the selected one is not planned.
    for (const auto& device : devices) {
        if (const auto mac = device.Mac()) {
            ++macCount[*mac];
        }
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        const InventoryDevice& device = devices[i];
        if (selection.Given() && !selection.Matches(device)) {
            continue;
        }
        // Without a MAC address there is no way to look for an entry, so the device is set aside
        // instead of being reported as missing from the file.
        const auto mac = device.Mac();
        if (!mac) {
            plan.unreadable.push_back(i);
            continue;
        }
        const SiteDevice* entry = site.Find(*mac);
        if (entry == nullptr) {
            plan.notInFile.push_back(i);
            continue;
        }
        DevicePlan devicePlan;
        devicePlan.device = i;
        // Turns the pointer into an index, which relies on Find returning an element of
        // `site.devices` itself and not of a copy.
        devicePlan.entry = static_cast<size_t>(entry - site.devices.data());
        matched.insert(devicePlan.entry);
        // The device stays in the plan with a problem and no changes, so PlanChecks reports it and
        // nothing is prepared for writing.
        if (macCount[*mac] > 1) {
            devicePlan.problem = "another device found has the same MAC address";
            plan.devices.push_back(std::move(devicePlan));
            continue;
        }
        // Tested before the settings are compared, since the settings to go through are chosen by
        // kind and an entry of the other kind would not fit them.
        if (entry->kind != device.kind) {
            devicePlan.problem = std::string("the file holds it as a ") +
                                 (entry->kind == SetupKind::kTx ? "transmitter" : "receiver");
            plan.devices.push_back(std::move(devicePlan));
            continue;
        }
        for (const Setting* setting : PlannedSettings(device.kind)) {
            const SettingValue* wanted = Find(entry->settings, setting->key);
            if (wanted == nullptr) {
                continue;  // not read when the file was saved: nothing to put back
            }
            const SettingValue* now = Find(device.settings, setting->key);
            // A value that could not be read from the device counts as different and is planned
            // with an empty "before" value. For example, a saved name with no name read gives a
            // change from nothing to the saved name.
            if (now == nullptr || !SameSetting(*now, *wanted)) {
                devicePlan.changes.push_back(
                    {setting, now ? std::optional(*now) : std::nullopt, *wanted});
            }
        }
        plan.devices.push_back(std::move(devicePlan));
    }
    // A device found elsewhere (outside the selection) was found all the same.
    std::set<MacAddress> found;
    for (const auto& device : devices) {
        if (const auto mac = device.Mac()) {
            found.insert(*mac);
        }
    }
    // What remains are entries whose MAC address no device showed. With a selection, an entry is
    // reported only if it would have been selected itself, judged by its saved settings through
    // AsFound; otherwise a plan for one device would list the rest of the site as not found.
    for (size_t e = 0; e < site.devices.size(); ++e) {
        const SiteDevice& entry = site.devices[e];
        if (matched.count(e) != 0 || found.count(entry.mac) != 0) {
            continue;
        }
        if (!selection.Given() || selection.Matches(AsFound(entry))) {
            plan.notFound.push_back(e);
        }
    }
    return plan;
}

NetworkSetup NetworkAfter(const InventoryDevice& device, const DevicePlan* plan) {
    SettingValues values = device.settings;
    if (plan != nullptr) {
        for (const auto& change : plan->changes) {
            values[change.setting->key] = change.file;
        }
    }
    NetworkSetup setup;
    const SettingValue* dhcp = Find(values, settings::kDhcpMode);
    setup.dhcp = dhcp != nullptr && IntegerOf(*dhcp) == std::optional<int64_t>(1);
    setup.address = device.address;
    if (const SettingValue* v = Find(values, settings::kIpAddress)) {
        setup.address = Ipv4Of(*v).value_or(device.address);
    }
    if (const SettingValue* v = Find(values, settings::kNetmask)) {
        setup.netmask = Ipv4Of(*v).value_or(Ipv4{});
    }
    if (const SettingValue* v = Find(values, settings::kGateway)) {
        setup.gateway = Ipv4Of(*v).value_or(Ipv4{});
    }
    return setup;
}

namespace {

// Null means the device is not in the plan, and NetworkAfter and NewAddressOf both take that as
// "stays as it is". The pointer leads into `plan.devices`.
const DevicePlan* PlanOf(const SitePlan& plan, size_t device) {
    for (const auto& d : plan.devices) {
        if (d.device == device) {
            return &d;
        }
    }
    return nullptr;
}

// The address a device answers on after the plan: a static one it is given, else the one it
// has (a device that takes its address from DHCP keeps its lease).
std::optional<Ipv4> NewAddressOf(const InventoryDevice& device, const DevicePlan* plan) {
    if (plan == nullptr || !plan->ChangesNetwork()) {
        return std::nullopt;
    }
    const NetworkSetup after = NetworkAfter(device, plan);
    if (after.dhcp || after.address == device.address) {
        return std::nullopt;
    }
    return after.address;
}

}  // namespace

// These are the addresses to hand to AddressesAnswering, whose answer PlanChecks needs as
// `answering`.
std::vector<Ipv4> NewAddresses(const SitePlan& plan, const std::vector<InventoryDevice>& devices) {
    std::vector<Ipv4> addresses;
    for (const auto& d : plan.devices) {
        if (const auto address = NewAddressOf(devices[d.device], &d)) {
            addresses.push_back(*address);
        }
    }
    return addresses;
}

std::vector<PlanCheck> PlanChecks(const SitePlan& plan, const std::vector<InventoryDevice>& devices,
                                  const std::vector<Ipv4>& answering) {
    // The list is complete from the start because the references below point into it; adding a
    // check later in the function could move the elements and leave them dangling. A check that
    // passes keeps an empty problem list.
    std::vector<PlanCheck> checks = {
        {kCheckKind, {}}, {kCheckOneAddress, {}}, {kCheckSubnet, {}}, {kCheckAddressFree, {}}};
    std::vector<std::string>& kinds = checks[0].problems;
    std::vector<std::string>& shared = checks[1].problems;
    std::vector<std::string>& subnets = checks[2].problems;
    std::vector<std::string>& taken = checks[3].problems;
    for (const auto& d : plan.devices) {
        if (!d.problem.empty()) {
            kinds.push_back(Label(devices[d.device]) + ": " + d.problem);
        }
    }
    // Where every device found ends; devices that take a DHCP lease are left out.
    std::vector<std::pair<Ipv4, size_t>> ends;
    // Goes through all devices, not just planned ones, because a planned device may be given the
    // address of one that stays where it is.
    for (size_t i = 0; i < devices.size(); ++i) {
        const DevicePlan* devicePlan = PlanOf(plan, i);
        const NetworkSetup after = NetworkAfter(devices[i], devicePlan);
        // Left out is only a device whose network settings change and that ends on DHCP, as its
        // lease is not known yet. A device already on DHCP that merely gets a new name stays at
        // its address and takes part.
        if (!after.dhcp || devicePlan == nullptr || !devicePlan->ChangesNetwork()) {
            const auto moved = NewAddressOf(devices[i], devicePlan);
            ends.emplace_back(moved.value_or(devices[i].address), i);
        }
    }
    // Sorting brings equal addresses together, so comparing neighbours is enough. Three devices
    // ending on one address give two messages: the first with the second, and the second with the
    // third.
    std::sort(ends.begin(), ends.end());
    for (size_t k = 1; k < ends.size(); ++k) {
        if (ends[k].first == ends[k - 1].first) {
            shared.push_back(Label(devices[ends[k - 1].second]) + " and " +
                             Label(devices[ends[k].second]) + " would both end on " +
                             FormatIpv4(ends[k].first));
        }
    }
    for (const auto& d : plan.devices) {
        const InventoryDevice& device = devices[d.device];
        // Devices whose network settings stay alone are not judged, even if their present netmask
        // or gateway would not pass.
        if (!d.ChangesNetwork()) {
            continue;
        }
        const NetworkSetup after = NetworkAfter(device, &d);
        if (after.dhcp) {
            continue;
        }
        const std::string subnet = FormatIpv4(after.address) + "/" + FormatIpv4(after.netmask);
        if (!ValidNetmask(after.netmask)) {
            subnets.push_back(Label(device) + ": netmask " + FormatIpv4(after.netmask) +
                              " is not a netmask");
        } else if (after.gateway != Ipv4{} && ((Bits(after.gateway) & Bits(after.netmask)) !=
                                                   (Bits(after.address) & Bits(after.netmask)) ||
                                               after.gateway == after.address)) {
            subnets.push_back(Label(device) + ": gateway " + FormatIpv4(after.gateway) +
                              " is outside the subnet of " + subnet);
        }
        // An address counts as taken even if the device there is to move away in the same plan.
        // With one device going from .5 to .6 and another from .6 to .7, the first is a problem:
        // devices are written in parallel, so .6 need not be free in time.
        if (const auto moved = NewAddressOf(device, &d);
            moved && std::find(answering.begin(), answering.end(), *moved) != answering.end()) {
            taken.push_back(Label(device) + ": another device already answers at " +
                            FormatIpv4(*moved));
        }
    }
    return checks;
}

std::vector<std::string> CheckPlan(const SitePlan& plan,
                                   const std::vector<InventoryDevice>& devices,
                                   const std::vector<Ipv4>& answering) {
    // Goes through PlanData so that the problems are put together by the same Problems() that
    // ApplyPlan asks before it writes.
    PlanData data;
    data.checks = PlanChecks(plan, devices, answering);
    return data.Problems();
}

std::vector<Ipv4> AddressesAnswering(Link& link, const std::vector<Ipv4>& addresses,
                                     const StopSignal& stop) {
    // No address to ask about means no scan at all, which is the usual case for a plan that moves
    // no device.
    if (addresses.empty()) {
        return {};
    }
    ScanOptions options;
    // Only the given addresses are asked, each as its own target. The dereference below relies on
    // ParseScanTarget accepting the text FormatIpv4 prints.
    options.broadcast = false;
    for (const Ipv4& address : addresses) {
        options.targets.push_back(*ParseScanTarget(FormatIpv4(address)));
    }
    DeviceInfoDb db;
    // A stop can cut the scan short, and an address missing from the answer is then no proof that
    // it is free. The apply path therefore looks at the stop signal again before writing.
    ScanDevices(link, db, ScanScope::All, 0, &stop, options);
    std::vector<Ipv4> answering;
    // The scan results are kept by kind, so both are searched: a transmitter blocks an address for
    // a receiver just as well. Devices at addresses that were not asked about are dropped.
    for (const int kind : {int{kKindTx}, int{kKindRx}}) {
        DeviceList list;
        db.CopyDeviceList(kind, &list);
        for (const DeviceInfo& info : list.items) {
            if (std::find(addresses.begin(), addresses.end(), info.deviceIp) != addresses.end()) {
                answering.push_back(info.deviceIp);
            }
        }
    }
    return answering;
}

std::vector<InventoryDevice> ReadPlannedAgain(Link& link, const SitePlan& plan,
                                              const std::vector<InventoryDevice>& devices,
                                              int parallel, const StopSignal& stop,
                                              const Clock& clock) {
    std::vector<InventoryDevice> fresh = devices;
    RunJobs(
        plan.devices.size(), {parallel, {}}, stop,
        [&](size_t k, const StopSignal& jobStop) {
            const InventoryDevice& before = devices[plan.devices[k].device];
            InventoryDevice now = before.AsScanned();
            ReadInventoryDevice(link, now, jobStop);
            if (now.problem.empty() && now.Mac() == before.Mac()) {
                fresh[plan.devices[k].device] = std::move(now);
            }
        },
        {}, clock);
    return fresh;
}

SiteDevice ForReplacement(const SiteDevice& saved, const MacAddress& unitMac) {
    SiteDevice entry = saved;
    entry.mac = unitMac;
    entry.settings.erase(settings::kMacAddress);
    return entry;
}

PlanData PlanDataOf(const SitePlan& plan, const SiteFile& site,
                    const std::vector<InventoryDevice>& devices, const std::vector<Ipv4>& answering,
                    const std::string& made) {
    PlanData data;
    data.made = made;
    for (const DevicePlan& d : plan.devices) {
        const InventoryDevice& found = devices[d.device];
        PlannedDevice device;
        device.mac = found.Mac().value_or(MacAddress{});
        device.address = found.address;
        device.kind = found.kind;
        device.name = found.Name();
        device.readAt = found.lastSeen ? FormatTime(*found.lastSeen) : made;
        for (const Setting* setting : PlannedSettings(found.kind)) {
            if (const SettingValue* value = Find(found.settings, setting->key)) {
                device.read[setting->key] = *value;
            }
        }
        if (d.problem.empty()) {
            const NetworkSetup after = NetworkAfter(found, &d);
            bool addresses = false;
            for (const SettingChange& change : d.changes) {
                if (!change.setting->network) {
                    device.rows.push_back({change.setting, change.device, change.file});
                } else if (std::string_view(change.setting->key) != settings::kDhcpMode) {
                    addresses = true;
                }
            }
            // The network rows last, in Update's order; command 3 carries all three addresses,
            // so the ones the file leaves alone go along with their value.
            for (const SettingChange& change : d.changes) {
                if (std::string_view(change.setting->key) == settings::kDhcpMode) {
                    device.rows.push_back({change.setting, change.device, change.file});
                }
            }
            if (addresses) {
                const std::pair<const char*, Ipv4> values[] = {
                    {settings::kIpAddress, after.address},
                    {settings::kNetmask, after.netmask},
                    {settings::kGateway, after.gateway}};
                for (const auto& [key, value] : values) {
                    const SettingValue* read = Find(found.settings, key);
                    device.rows.push_back(
                        {FindSetting(key), read ? std::optional(*read) : std::nullopt, value});
                }
            }
            device.restart = d.ChangesNetwork();
            if (device.restart && !after.dhcp) {
                device.findAt = after.address;
            }
        }
        data.devices.push_back(std::move(device));
    }
    data.checks = PlanChecks(plan, devices, answering);
    for (size_t e : plan.notFound) {
        const SiteDevice& entry = site.devices[e];
        std::string name;
        if (const SettingValue* value = Find(entry.settings, settings::kDeviceName)) {
            name = " (" + SettingText(*value) + ")";
        }
        data.notes.push_back("not found: " + FormatMac(entry.mac) + " " +
                             DeviceKindName(entry.kind) + name);
    }
    for (size_t i : plan.notInFile) {
        const auto mac = devices[i].Mac();
        data.notes.push_back("not in the file: " + Label(devices[i]) +
                             (mac ? " " + FormatMac(*mac) : std::string()));
    }
    for (size_t i : plan.unreadable) {
        data.notes.push_back("could not be read: " + Label(devices[i]) + ": " + devices[i].problem);
    }
    return data;
}

namespace {

std::string Label(const PlannedDevice& device) {
    return FormatIpv4(device.address) + " (" + device.name + ")";
}

// What an interrupted apply left on one device: what was written, whether it restarted, and
// where it was last seen, so that the operator knows where to pick up.
std::string InterruptedText(const std::vector<std::string>& written, bool restarted,
                            const std::string& lastSeen) {
    return "interrupted: written: " + KeyList(written) +
           (restarted ? "; restarted" : "; not restarted") + "; last seen at " + lastSeen;
}

// Writes one device's rows: the other rows first, then the network rows, each pass in
// Update's order, against the values the plan read. Adds the rows written to `result`; false
// when a write failed or `jobStop` ended it.
bool WriteRows(DeviceHandle& device, const PlannedDevice& planned, ApplyResult& result,
               const StopSignal& jobStop) {
    SettingValues other;
    SettingValues network;
    for (const PlannedRow& row : planned.rows) {
        (row.setting->network ? network : other)[row.setting->key] = row.write;
    }
    // Update compares against the values read: a row the plan read differently is still sent.
    SettingValues read;
    for (const PlannedRow& row : planned.rows) {
        if (row.read) {
            read[row.setting->key] = *row.read;
        }
    }
    for (const SettingValues* wanted : {&other, &network}) {
        if (wanted->empty()) {
            continue;
        }
        const UpdateOutcome outcome =
            RunUpdate(device.commands(), planned.kind, read, *wanted, &device.stop());
        for (int row : outcome.writtenRows) {
            result.written.emplace_back(UpdateRowName(planned.kind, row));
        }
        if (outcome.Failed()) {
            const std::string row = UpdateRowName(planned.kind, outcome.failedRow);
            if (jobStop.Stopped()) {
                result.detail =
                    InterruptedText(result.written, false, FormatIpv4(planned.address)) + "; " +
                    CutShortText(row);
                return false;
            }
            result.detail = "writing " + row + " failed: " + device.LastFailureText() +
                            "; written before it: " + KeyList(result.written);
            return false;
        }
        if (outcome.stopped) {
            result.detail = InterruptedText(result.written, false, FormatIpv4(planned.address));
            return false;
        }
    }
    return true;
}

// The rows whose "write" value a read-back of the device does not show.
std::vector<std::string> Mismatches(const PlannedDevice& planned, const SettingValues& read) {
    std::vector<std::string> keys;
    for (const PlannedRow& row : planned.rows) {
        const SettingValue* now = Find(read, row.setting->key);
        // A value that could not be read back counts as a mismatch: the write is not confirmed in
        // either case.
        if (now == nullptr || !SameSetting(*now, row.write)) {
            keys.emplace_back(row.setting->key);
        }
    }
    return keys;
}

// Why the device no longer reads as the plan says, from a read of it now: the first row whose
// value differs from the one the plan read, or could not be read again. Empty when none.
std::string StaleText(const PlannedDevice& planned, const SettingValues& now) {
    for (const PlannedRow& row : planned.rows) {
        if (!row.read) {
            continue;  // the plan did not know it either: nothing to compare
        }
        const SettingValue* value = Find(now, row.setting->key);
        if (value == nullptr) {
            return std::string("stale: ") + row.setting->key + " could not be read again";
        }
        // The comparison is with the value the plan read, not the one it wants. A setting read as
        // 1 and to be written as 2 is stale if it now reads 2, because someone else has changed
        // the device since.
        if (!SameSetting(*value, *row.read)) {
            return std::string("stale: ") + row.setting->key + " was " +
                   FormatSettingValue(*row.setting, *row.read) + ", now " +
                   FormatSettingValue(*row.setting, *value);
        }
    }
    return {};
}

// A device that restarts to take on its network settings, while it is looked for.
struct Returning {
    size_t result = 0;  // index among the results
    SetupKind kind = SetupKind::kRx;
    MacAddress mac{};
    Ipv4 from{};                   // where it answered before its restart
    std::optional<Ipv4> expected;  // a static address; nothing for a DHCP lease
    // Stays empty until the search has read `mac` from a device at some address. It ends the
    // search for this device and supplies the address for the read-back.
    std::optional<Ipv4> foundAt;

    // Where it was seen last, for a report cut short.
    std::string LastSeen() const {
        if (foundAt) {
            return FormatIpv4(*foundAt) + " (found again after its restart)";
        }
        return FormatIpv4(from) + " before its restart (it was given " +
               (expected ? FormatIpv4(*expected) : std::string("an address by DHCP")) +
               "; not found again yet)";
    }
};

// The read-again of a saved plan: the new addresses probed, then each changing device's MAC
// address and rows. Fills `outcome.refused` when the whole plan is refused; otherwise returns
// per entry of `work` why that device is refused (empty when it may go ahead).
std::vector<std::string> Verify(Link& link, const PlanData& plan, const std::vector<size_t>& work,
                                const ApplyOptions& options, const StopSignal& stop,
                                const Clock& clock, ApplyOutcome& outcome) {
    std::vector<std::string> refused(work.size());
    std::vector<Ipv4> moving;
    for (size_t k : work) {
        const PlannedDevice& d = plan.devices[k];
        if (d.restart && d.findAt && *d.findAt != d.address) {
            moving.push_back(*d.findAt);
        }
    }
    const std::vector<Ipv4> answering = AddressesAnswering(link, moving, stop);
    for (size_t k : work) {
        const PlannedDevice& d = plan.devices[k];
        if (d.restart && d.findAt && *d.findAt != d.address &&
            std::find(answering.begin(), answering.end(), *d.findAt) != answering.end()) {
            outcome.refused.push_back(Label(d) + ": another device already answers at " +
                                      FormatIpv4(*d.findAt));
        }
    }
    if (!outcome.refused.empty()) {
        return refused;
    }
    // Per device, whether the plan's unit answers at its address; a byte each, as the jobs
    // write their own entries at once (std::vector<bool> packs them into shared words).
    std::vector<char> known(work.size(), 0);
    RunJobs(
        work.size(), {options.parallel, {}}, stop,
        [&](size_t i, const StopSignal& jobStop) {
            const PlannedDevice& d = plan.devices[work[i]];
            // A read that lost a planned row is made once more before the plan is called
            // stale: a lost packet is no change on the device.
            for (int tries = 0; tries < 2 && !jobStop.Stopped(); ++tries) {
                std::optional<DeviceHandle> device;
                refused[i] = OpenKnownUnit(device, link, d.address, d.kind, jobStop, d.mac);
                if (!refused[i].empty()) {
                    return;
                }
                known[i] = 1;
                SettingValues now;
                ReadSettings(*device, now);
                refused[i] = StaleText(d, now);
                const bool lostRow =
                    std::any_of(d.rows.begin(), d.rows.end(), [&](const PlannedRow& row) {
                        return row.read && Find(now, row.setting->key) == nullptr;
                    });
                if (!lostRow) {
                    return;
                }
            }
        },
        {}, clock);
    if (stop.Stopped()) {
        outcome.refused.push_back("interrupted before anything was written");
        return refused;
    }
    if (!work.empty() && std::none_of(known.begin(), known.end(), [](char k) { return k != 0; })) {
        outcome.refused.push_back(
            "none of the plan's devices answers with its MAC address at its address: is it "
            "another site's plan?");
    }
    const bool anyRefused = std::any_of(refused.begin(), refused.end(),
                                        [](const std::string& r) { return !r.empty(); });
    if (!outcome.refused.empty() || (anyRefused && !options.partial)) {
        for (size_t i = 0; i < work.size(); ++i) {
            if (!refused[i].empty()) {
                outcome.refused.push_back(Label(plan.devices[work[i]]) + ": " + refused[i]);
            }
        }
    }
    return refused;
}

}  // namespace

ApplyOutcome ApplyPlan(Link& link, const PlanData& plan, const ApplyOptions& options,
                       const StopSignal& stop, const std::function<void(const ApplyResult&)>& done,
                       const Clock& clock) {
    ApplyOutcome outcome;
    outcome.refused = plan.Problems();
    if (!outcome.refused.empty()) {
        return outcome;
    }
    std::vector<size_t> work;
    for (size_t k = 0; k < plan.devices.size(); ++k) {
        if (plan.devices[k].Changes()) {
            work.push_back(k);
        }
    }
    std::vector<std::string> refusedDevices(work.size());
    if (options.verify) {
        refusedDevices = Verify(link, plan, work, options, stop, clock, outcome);
    }
    if (stop.Stopped() && outcome.refused.empty()) {
        outcome.refused.push_back("interrupted before anything was written");
    }
    if (!outcome.refused.empty()) {
        return outcome;
    }
    outcome.results.resize(work.size());
    std::vector<Returning> returning;
    std::mutex returningMutex;
    RunJobs(
        work.size(), {options.parallel, {}}, stop,
        [&](size_t i, const StopSignal& jobStop) {
            const PlannedDevice& d = plan.devices[work[i]];
            ApplyResult& result = outcome.results[i];
            result.device = work[i];
            if (!refusedDevices[i].empty()) {
                result.detail = refusedDevices[i] + "; nothing was written to it";
                return;
            }
            // The plan was made for the unit the scan found there; the address may have
            // changed hands since (a swap while the operator read the plan).
            std::optional<DeviceHandle> opened;
            if (std::string problem =
                    OpenKnownUnit(opened, link, d.address, d.kind, jobStop, d.mac);
                !problem.empty()) {
                result.detail =
                    jobStop.Stopped() ? InterruptedText({}, false, FormatIpv4(d.address)) : problem;
                return;
            }
            DeviceHandle& device = *opened;
            if (!WriteRows(device, d, result, jobStop)) {
                return;
            }
            if (!d.restart) {
                result.ok = true;
                result.detail = "written: " + KeyList(result.written);
                return;
            }
            // The device takes its new network settings when it restarts.
            if (device.commands().Reboot() != 0) {
                result.detail = "written: " + KeyList(result.written) +
                                "; the reboot was not confirmed (" + device.LastFailureText() +
                                "): the new network settings apply at its next restart";
                return;
            }
            std::lock_guard lock(returningMutex);
            returning.push_back({i, d.kind, d.mac, d.address, d.findAt, std::nullopt});
        },
        {}, clock);
    for (size_t i = 0; i < work.size(); ++i) {
        outcome.results[i].device = work[i];
        const bool waiting = std::any_of(returning.begin(), returning.end(),
                                         [i](const Returning& r) { return r.result == i; });
        if (outcome.results[i].detail.empty() && !waiting) {
            outcome.results[i].detail =
                InterruptedText({}, false, FormatIpv4(plan.devices[work[i]].address));
        }
        if (!waiting && done) {
            done(outcome.results[i]);
        }
    }
    if (returning.empty()) {
        return outcome;
    }

    // Find the restarted devices again by their MAC addresses: one scan at a time (they share
    // the link's scan socket), each looking at the addresses given and the local networks.
    clock.SleepFor(kRestartGrace, &stop);
    const auto start = clock.Now();
    ScanOptions reach = options.reach;
    for (const auto& r : returning) {
        if (r.expected) {
            reach.targets.push_back(*ParseScanTarget(FormatIpv4(*r.expected)));
        }
    }
    while (!stop.Stopped() && clock.Now() - start < options.comeBackBound &&
           std::any_of(returning.begin(), returning.end(),
                       [](const Returning& r) { return !r.foundAt; })) {
        DeviceInfoDb db;
        ScanDevices(link, db, ScanScope::All, 0, &stop, reach);
        std::vector<std::pair<size_t, Ipv4>> candidates;  // (returning index, address)
        for (size_t k = 0; k < returning.size(); ++k) {
            const Returning& r = returning[k];
            if (r.foundAt) {
                continue;
            }
            DeviceList list;
            db.CopyDeviceList(r.kind == SetupKind::kTx ? kKindTx : kKindRx, &list);
            for (const DeviceInfo& info : list.items) {
                if (!r.expected || info.deviceIp == *r.expected) {
                    candidates.emplace_back(k, info.deviceIp);
                }
            }
        }
        std::vector<std::optional<MacAddress>> macs(candidates.size());
        RunJobs(
            candidates.size(), {options.parallel, {}}, stop,
            [&](size_t c, const StopSignal& jobStop) {
                DeviceHandle device(link, candidates[c].second, returning[candidates[c].first].kind,
                                    jobStop, kFleetSilence);
                MacAddress mac{};
                if (device.commands().GetMacAddress(mac) == 0) {
                    macs[c] = mac;
                }
            },
            {}, clock);
        for (size_t c = 0; c < candidates.size(); ++c) {
            Returning& r = returning[candidates[c].first];
            if (!r.foundAt && macs[c] == r.mac) {
                r.foundAt = candidates[c].second;
            }
        }
        if (std::any_of(returning.begin(), returning.end(),
                        [](const Returning& r) { return !r.foundAt; })) {
            clock.SleepFor(Clock::Millis(1000), &stop);
        }
    }

    // A stop leaves the rest undone: each device says how far it got (a read-back that runs
    // replaces this).
    for (const auto& r : returning) {
        ApplyResult& result = outcome.results[r.result];
        result.detail = InterruptedText(result.written, true, r.LastSeen());
        result.address = r.foundAt ? r.foundAt : r.expected;
    }
    // Read back the devices found; report the others with the address they were given.
    RunJobs(
        returning.size(), {options.parallel, {}}, stop,
        [&](size_t k, const StopSignal& jobStop) {
            const Returning& r = returning[k];
            ApplyResult& result = outcome.results[r.result];
            const std::string written = "written: " + KeyList(result.written) + "; ";
            if (jobStop.Stopped()) {
                return;
            }
            if (!r.foundAt) {
                result.detail =
                    written + "rebooted, but not found again by its MAC address " +
                    FormatMac(r.mac) + " at " +
                    (r.expected ? FormatIpv4(*r.expected) : std::string("any address")) +
                    (r.expected ? " (the address it was given)" : " (DHCP)") + "; not retried";
                result.address = r.expected;
                return;
            }
            result.address = r.foundAt;
            DeviceHandle device(link, *r.foundAt, r.kind, jobStop, kFleetSilence);
            SettingValues read;
            ReadSettings(device, read);
            const auto wrong = Mismatches(plan.devices[work[r.result]], read);
            if (jobStop.Stopped()) {
                return;  // interrupted during the read-back: the text above stands
            }
            if (!device.Answered()) {
                result.detail = written + "found again at " + FormatIpv4(*r.foundAt) +
                                ", but the read-back failed: " + device.FirstFailureText();
            } else if (!wrong.empty()) {
                result.detail = written + "found again at " + FormatIpv4(*r.foundAt) +
                                ", but it reads back other values for " + KeyList(wrong);
            } else {
                result.ok = true;
                result.detail =
                    written + "found again at " + FormatIpv4(*r.foundAt) + " and read back";
            }
        },
        {}, clock);
    if (done) {
        for (const auto& r : returning) {
            done(outcome.results[r.result]);
        }
    }
    return outcome;
}

ApplyOutcome ApplyPlan(Link& link, const SitePlan& plan, const SiteFile& site,
                       const std::vector<InventoryDevice>& devices, const ApplyOptions& options,
                       const StopSignal& stop, const std::function<void(const ApplyResult&)>& done,
                       const Clock& clock) {
    // The new addresses are probed here because the checks in the data depend on the answer. A
    // stop during the probe is caught in the call below, before anything is written.
    const std::vector<Ipv4> answering = AddressesAnswering(link, NewAddresses(plan, devices), stop);
    const PlanData data =
        PlanDataOf(plan, site, devices, answering, FormatTime(std::chrono::system_clock::now()));
    // The data's devices are the plan's: results name the devices found.
    const auto found = [&plan](ApplyResult result) {
        // Turns an index into the plan into an index among the devices found: if the plan's first
        // device is number 4 of those found, 0 becomes 4.
        result.device = plan.devices[result.device].device;
        return result;
    };
    ApplyOptions now = options;
    // The address probe has just been made, and the rows are not compared with a new reading. Each
    // device's MAC address is still confirmed right before it is written.
    now.verify = false;
    ApplyOutcome outcome = ApplyPlan(
        link, data, now, stop,
        [&](const ApplyResult& result) {
            if (done) {
                done(found(result));
            }
        },
        clock);
    // The callback converted copies, so the stored results still hold plan indexes and are
    // converted here. This must happen exactly once per result, as a converted index would lead to
    // the wrong device.
    for (ApplyResult& result : outcome.results) {
        result = found(result);
    }
    return outcome;
}

}  // namespace kora::fleet
