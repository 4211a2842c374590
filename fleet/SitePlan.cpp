#include "fleet/SitePlan.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "config/SetupFormat.h"
#include "config/SetupUpdate.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/Scan.h"
#include "fleet/BulkActions.h"
#include "fleet/FleetDevice.h"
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

const SettingValue* Find(const SettingValues& values, std::string_view key) {
    const auto it = values.find(key);
    return it != values.end() ? &it->second : nullptr;
}

// The entry as an inventory device, so that a selection can be asked about it.
InventoryDevice AsFound(const SiteDevice& entry) {
    InventoryDevice device;
    device.kind = entry.kind;
    device.settings = entry.settings;
    device.settings["macAddress"] = entry.mac;
    if (const SettingValue* address = Find(entry.settings, "ipAddress")) {
        device.address = Ipv4Of(*address).value_or(Ipv4{});
    }
    return device;
}

std::string Label(const InventoryDevice& device) {
    return FormatIpv4(device.address) + " (" + device.Name() + ")";
}

}  // namespace

bool IsNetworkSetting(const Setting& setting) {
    const std::string_view key = setting.key;
    return key == "dhcpMode" || key == "ipAddress" || key == "netmask" || key == "gateway";
}

bool DevicePlan::ChangesNetwork() const {
    return std::any_of(changes.begin(), changes.end(),
                       [](const SettingChange& c) { return IsNetworkSetting(*c.setting); });
}

bool SitePlan::AnyDifference() const {
    const bool changes = std::any_of(devices.begin(), devices.end(), [](const DevicePlan& d) {
        return !d.changes.empty() || !d.problem.empty();
    });
    return changes || !notFound.empty() || !notInFile.empty();
}

std::vector<const Setting*> PlannedSettings(SetupKind kind) {
    std::vector<const Setting*> settings;
    for (const Setting* setting : UpdateOrder(kind)) {
        if (std::string_view(setting->key) != "macAddress") {
            settings.push_back(setting);
        }
    }
    return settings;
}

SitePlan MakePlan(const SiteFile& site, const std::vector<InventoryDevice>& devices,
                  const Selection& selection) {
    SitePlan plan;
    std::set<size_t> matched;
    // Two devices with one MAC address cannot be told apart: neither takes an entry.
    std::map<MacAddress, int> macCount;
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
        devicePlan.entry = static_cast<size_t>(entry - site.devices.data());
        matched.insert(devicePlan.entry);
        if (macCount[*mac] > 1) {
            devicePlan.problem = "another device found has the same MAC address";
            plan.devices.push_back(std::move(devicePlan));
            continue;
        }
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
    const SettingValue* dhcp = Find(values, "dhcpMode");
    setup.dhcp = dhcp != nullptr && IntegerOf(*dhcp) == std::optional<int64_t>(1);
    setup.address = device.address;
    if (const SettingValue* v = Find(values, "ipAddress")) {
        setup.address = Ipv4Of(*v).value_or(device.address);
    }
    if (const SettingValue* v = Find(values, "netmask")) {
        setup.netmask = Ipv4Of(*v).value_or(Ipv4{});
    }
    if (const SettingValue* v = Find(values, "gateway")) {
        setup.gateway = Ipv4Of(*v).value_or(Ipv4{});
    }
    return setup;
}

namespace {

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

std::vector<Ipv4> NewAddresses(const SitePlan& plan, const std::vector<InventoryDevice>& devices) {
    std::vector<Ipv4> addresses;
    for (const auto& d : plan.devices) {
        if (const auto address = NewAddressOf(devices[d.device], &d)) {
            addresses.push_back(*address);
        }
    }
    return addresses;
}

std::vector<std::string> CheckPlan(const SitePlan& plan,
                                   const std::vector<InventoryDevice>& devices,
                                   const std::vector<Ipv4>& answering) {
    std::vector<std::string> problems;
    for (const auto& d : plan.devices) {
        if (!d.problem.empty()) {
            problems.push_back(Label(devices[d.device]) + ": " + d.problem);
        }
    }
    // Where every device found ends; devices that take a DHCP lease are left out.
    std::vector<std::pair<Ipv4, size_t>> ends;
    for (size_t i = 0; i < devices.size(); ++i) {
        const DevicePlan* devicePlan = PlanOf(plan, i);
        const NetworkSetup after = NetworkAfter(devices[i], devicePlan);
        if (!after.dhcp || devicePlan == nullptr || !devicePlan->ChangesNetwork()) {
            const auto moved = NewAddressOf(devices[i], devicePlan);
            ends.emplace_back(moved.value_or(devices[i].address), i);
        }
    }
    std::sort(ends.begin(), ends.end());
    for (size_t k = 1; k < ends.size(); ++k) {
        if (ends[k].first == ends[k - 1].first) {
            problems.push_back(Label(devices[ends[k - 1].second]) + " and " +
                               Label(devices[ends[k].second]) + " would both end on " +
                               FormatIpv4(ends[k].first));
        }
    }
    for (const auto& d : plan.devices) {
        const InventoryDevice& device = devices[d.device];
        if (!d.ChangesNetwork()) {
            continue;
        }
        const NetworkSetup after = NetworkAfter(device, &d);
        if (after.dhcp) {
            continue;
        }
        const std::string subnet = FormatIpv4(after.address) + "/" + FormatIpv4(after.netmask);
        if (!ValidNetmask(after.netmask)) {
            problems.push_back(Label(device) + ": netmask " + FormatIpv4(after.netmask) +
                               " is not a netmask");
        } else if (after.gateway != Ipv4{} && ((Bits(after.gateway) & Bits(after.netmask)) !=
                                                   (Bits(after.address) & Bits(after.netmask)) ||
                                               after.gateway == after.address)) {
            problems.push_back(Label(device) + ": gateway " + FormatIpv4(after.gateway) +
                               " is outside the subnet of " + subnet);
        }
        if (const auto moved = NewAddressOf(device, &d);
            moved && std::find(answering.begin(), answering.end(), *moved) != answering.end()) {
            problems.push_back(Label(device) + ": another device already answers at " +
                               FormatIpv4(*moved));
        }
    }
    return problems;
}

std::vector<Ipv4> AddressesAnswering(Link& link, const std::vector<Ipv4>& addresses,
                                     const StopSignal& stop) {
    if (addresses.empty()) {
        return {};
    }
    ScanOptions options;
    options.broadcast = false;
    for (const Ipv4& address : addresses) {
        options.targets.push_back(*ParseScanTarget(FormatIpv4(address)));
    }
    DeviceInfoDb db;
    ScanDevices(link, db, ScanScope::All, 0, &stop, options);
    std::vector<Ipv4> answering;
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
            InventoryDevice now;
            now.kind = before.kind;
            now.address = before.address;
            now.scanName = before.scanName;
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
    entry.settings.erase("macAddress");
    return entry;
}

namespace {

// What an interrupted apply left on one device: what was written, whether it restarted, and
// where it was last seen, so that the operator knows where to pick up.
std::string InterruptedText(const std::vector<std::string>& written, bool restarted,
                            const std::string& lastSeen) {
    return "interrupted: written: " + KeyList(written) +
           (restarted ? "; restarted" : "; not restarted") + "; last seen at " + lastSeen;
}

// Writes one device's changes: the other rows first, then the network rows, each pass in
// Update's order. Adds the rows written to `result`; false when a write failed.
bool WriteChanges(FleetDevice& device, const InventoryDevice& found, const DevicePlan& plan,
                  ApplyResult& result) {
    SettingValues other;
    SettingValues network;
    for (const auto& change : plan.changes) {
        (IsNetworkSetting(*change.setting) ? network : other)[change.setting->key] = change.file;
    }
    // Command 3 carries all three addresses: the ones the file leaves alone keep their value.
    const NetworkSetup after = NetworkAfter(found, &plan);
    if (network.count("ipAddress") + network.count("netmask") + network.count("gateway") != 0) {
        network["ipAddress"] = after.address;
        network["netmask"] = after.netmask;
        network["gateway"] = after.gateway;
    }
    for (const SettingValues* wanted : {&other, &network}) {
        if (wanted->empty()) {
            continue;
        }
        const UpdateOutcome outcome =
            RunUpdate(device.commands(), found.kind, found.settings, *wanted, &device.stop());
        for (int row : outcome.writtenRows) {
            result.written.emplace_back(UpdateRowName(found.kind, row));
        }
        if (outcome.Failed()) {
            const std::string row = UpdateRowName(found.kind, outcome.failedRow);
            result.detail = "writing " + row + " failed: " + device.LastFailureText() +
                            "; written before it: " + KeyList(result.written);
            return false;
        }
        if (outcome.stopped) {
            result.detail = InterruptedText(result.written, false, FormatIpv4(found.address));
            return false;
        }
    }
    return true;
}

// The settings of `entry` that a read-back of the device does not show.
std::vector<std::string> Mismatches(const SiteDevice& entry, const SettingValues& read) {
    std::vector<std::string> keys;
    for (const Setting* setting : PlannedSettings(entry.kind)) {
        const SettingValue* wanted = Find(entry.settings, setting->key);
        const SettingValue* now = Find(read, setting->key);
        if (wanted != nullptr && (now == nullptr || !SameSetting(*now, *wanted))) {
            keys.emplace_back(setting->key);
        }
    }
    return keys;
}

// A device that restarts to take on its network settings, while it is looked for.
struct Returning {
    size_t result = 0;  // index among the results
    SetupKind kind = SetupKind::kRx;
    MacAddress mac{};
    Ipv4 from{};                   // where it answered before its restart
    std::optional<Ipv4> expected;  // a static address; nothing for a DHCP lease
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

}  // namespace

ApplyOutcome ApplyPlan(Link& link, const SitePlan& plan, const SiteFile& site,
                       const std::vector<InventoryDevice>& devices, const ApplyOptions& options,
                       const StopSignal& stop, const std::function<void(const ApplyResult&)>& done,
                       const Clock& clock) {
    ApplyOutcome outcome;
    const std::vector<Ipv4> moved = NewAddresses(plan, devices);
    outcome.refused = CheckPlan(plan, devices, AddressesAnswering(link, moved, stop));
    if (stop.Stopped() && outcome.refused.empty()) {
        outcome.refused.push_back("interrupted before anything was written");
    }
    if (!outcome.refused.empty()) {
        return outcome;
    }
    std::vector<const DevicePlan*> work;
    for (const auto& d : plan.devices) {
        if (!d.changes.empty()) {
            work.push_back(&d);
        }
    }
    outcome.results.resize(work.size());
    std::vector<Returning> returning;
    std::mutex returningMutex;
    RunJobs(
        work.size(), {options.parallel, {}}, stop,
        [&](size_t i, const StopSignal& jobStop) {
            const DevicePlan& d = *work[i];
            const InventoryDevice& found = devices[d.device];
            ApplyResult& result = outcome.results[i];
            result.device = d.device;
            FleetDevice device(link, found.address, found.kind, jobStop);
            // The plan was made for the unit the scan found there; the address may have
            // changed hands since (a swap while the operator read the plan).
            if (std::string problem = IdentityProblem(device, *found.Mac()); !problem.empty()) {
                result.detail = jobStop.Stopped()
                                    ? InterruptedText({}, false, FormatIpv4(found.address))
                                    : problem;
                return;
            }
            if (!WriteChanges(device, found, d, result)) {
                return;
            }
            if (!d.ChangesNetwork()) {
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
            const NetworkSetup after = NetworkAfter(found, &d);
            std::lock_guard lock(returningMutex);
            returning.push_back({i, found.kind, *found.Mac(), found.address,
                                 after.dhcp ? std::nullopt : std::optional(after.address),
                                 std::nullopt});
        },
        {}, clock);
    for (size_t i = 0; i < work.size(); ++i) {
        outcome.results[i].device = work[i]->device;
        const bool waiting = std::any_of(returning.begin(), returning.end(),
                                         [i](const Returning& r) { return r.result == i; });
        if (outcome.results[i].detail.empty() && !waiting) {
            outcome.results[i].detail =
                InterruptedText({}, false, FormatIpv4(devices[work[i]->device].address));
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
                FleetDevice device(link, candidates[c].second, returning[candidates[c].first].kind,
                                   jobStop);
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
            FleetDevice device(link, *r.foundAt, r.kind, jobStop);
            SettingValues read;
            ReadSetup(device.commands(), r.kind, read, &device.stop());
            const SiteDevice* entry = site.Find(r.mac);
            const auto wrong = entry ? Mismatches(*entry, read) : std::vector<std::string>{};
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

}  // namespace kora::fleet
