// list, the bulk commands over a selection, and the site files: backup, plan, apply, restore.

#include "cli/FleetCommands.h"

#include <cstdio>
#include <iostream>
#include <utility>

#include "cli/Confirm.h"
#include "cli/Fields.h"
#include "config/SettingKeys.h"
#include "config/SetupFormat.h"
#include "fleet/DeviceJson.h"
#include "fleet/DeviceRow.h"
#include "fleet/Events.h"
#include "fleet/Inventory.h"
#include "fleet/PlanLines.h"
#include "fleet/SitePlan.h"

namespace kora::ctl {

namespace {

using fleet::InventoryDevice;

// Empty when the inventory holds no MAC address for the device.
std::string MacText(const InventoryDevice& device) {
    const auto mac = device.Mac();
    return mac ? FormatMac(*mac) : std::string();
}

// "10.0.0.5 (Stage left)".
std::string Label(const InventoryDevice& device) {
    // The name is text held by the device, so it is made printable before it reaches the terminal.
    return FormatIpv4(device.address) + " (" + Printable(device.Name()) + ")";
}

// The inventory with the selection's addresses asked by unicast too, so that a device behind
// a router that the selection names is found.
std::vector<InventoryDevice> Inventory(Session& session, const FleetRequest& request) {
    fleet::InventoryOptions options;
    options.scanMs = request.scanMs;
    options.reach = request.reach;
    options.parallel = request.parallel;
    for (const Ipv4& ip : request.selection.addresses) {
        // The address takes the same text form an operator would type, so the scan target parser
        // can be reused. The result is dereferenced at once, which relies on FormatIpv4 writing a
        // form that ParseScanTarget accepts.
        options.reach.targets.push_back(*ParseScanTarget(FormatIpv4(ip)));
    }
    // What the scan tells decides which devices are worth reading; a group or MAC filter
    // needs the reads.
    fleet::Selection byScan = request.selection;
    // A device that fails only these two filters is still read here; fleet::Select applies the
    // full selection afterwards. With a name and a group given, the name decides what is read and
    // the group what is chosen.
    byScan.group.reset();
    byScan.mac.reset();
    // When no filter is left, shouldRead stays unset and no device is held back from reading. The
    // lambda copies byScan, so it does not depend on this local variable.
    if (byScan.Given()) {
        options.shouldRead = [byScan](const InventoryDevice& d) { return byScan.Matches(d); };
    }
    return fleet::TakeInventory(session.link(), options, session.stop(), {}, session.clock());
}

// The columns of the table and the CSV form, in order: the Devices page's texts, then the
// reason a device could not be read.
std::vector<std::string> Row(const InventoryDevice& device,
                             const std::vector<InventoryDevice>& all) {
    using fleet::DeviceColumn;
    // The cells must stay in the order and number of kColumns: eleven device columns and the note
    // for PROBLEM make twelve. A new column needs a change in both places.
    std::vector<std::string> row;
    for (DeviceColumn column :
         {DeviceColumn::kKind, DeviceColumn::kName, DeviceColumn::kAddress, DeviceColumn::kMac,
          DeviceColumn::kDhcp, DeviceColumn::kGroupId, DeviceColumn::kFirmware,
          DeviceColumn::kFollows, DeviceColumn::kLink, DeviceColumn::kVideoLock,
          DeviceColumn::kHdcp}) {
        row.push_back(Printable(fleet::DeviceCell(device, column, all)));
    }
    row.push_back(Printable(fleet::ReadNote(device)));
    return row;
}

// Headings for the cells that Row builds, matched by position alone.
const std::vector<std::string> kColumns = {"KIND", "NAME",  "ADDRESS",  "MAC",
                                           "DHCP", "GROUP", "FIRMWARE", "FOLLOWS",
                                           "LINK", "VIDEO", "HDCP",     "PROBLEM"};

void PrintTable(const std::vector<InventoryDevice>& devices) {
    // The headings go in as the first row, so they count towards the column widths and are padded
    // like the data.
    std::vector<std::vector<std::string>> rows = {kColumns};
    for (const auto& device : devices) {
        rows.push_back(Row(device, devices));
    }
    // Sized by the headings and indexed by the cells of each row, so no row may be longer than
    // kColumns.
    std::vector<size_t> widths(kColumns.size(), 0);
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c] + (c + 1 < row.size() ? std::string(widths[c] - row[c].size() + 2, ' ')
                                                 : std::string());
        }
        // An empty PROBLEM cell would otherwise leave the padding of the column before it at the
        // end of the line.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        std::cout << line << '\n';
    }
}

// Writes one event as a JSON object or as a text line. Both end in std::endl, whose flush lets a
// reader on a pipe see the event at once rather than when a buffer fills.
void PrintEvent(const fleet::Event& event, bool json) {
    if (json) {
        Json o = Json::object();
        o["time"] = fleet::FormatTime(event.time);
        o["deviceName"] = event.deviceName;
        o["address"] = FormatIpv4(event.address);
        // The key is present even without a MAC address, with null as its value.
        o["macAddress"] = event.mac ? Json(FormatMac(*event.mac)) : Json(nullptr);
        o["event"] = fleet::EventKindName(event.what);
        o["detail"] = event.detail;
        std::cout << JsonLine(o) << std::endl;
        return;
    }
    // Works on a copy, because only the text form needs the name made printable; the JSON form
    // above keeps the name as it was received.
    fleet::Event shown = event;
    shown.deviceName = Printable(event.deviceName);
    std::cout << fleet::EventLine(shown) << std::endl;
}

// Index i means the same device in targets, labels and groups, so SelectDevices must add to all
// three together. Addresses in unresolved have no entry there and are counted apart.
struct Selected {
    std::vector<fleet::BulkTarget> targets;
    std::vector<std::string> labels;
    std::vector<std::string> unresolved;          // addresses without a kind, with the reason
    std::vector<std::optional<uint16_t>> groups;  // per target, as the inventory read it
};

// The devices a bulk command works on. Addresses alone keep the single-address way (their
// kinds from --kind or one short scan); filters take the inventory.
std::optional<Selected> SelectDevices(Session& session, const FleetRequest& request) {
    Selected selected;
    const fleet::Selection& s = request.selection;
    // The same test as bySelection in RunBulkCommand; a new filter has to be added to both, or a
    // selection could go through without the question.
    const bool filters = s.all || s.nameGlob || s.group || s.mac;
    if (!filters) {
        const auto kinds = session.ResolveKinds(s.addresses, request.kindGiven);
        if (!kinds) {
            return std::nullopt;
        }
        for (size_t i = 0; i < kinds->size(); ++i) {
            const std::string address = FormatIpv4(s.addresses[i]);
            // ResolveKinds answers by position: entry i belongs to address i.
            if (const auto kind = (*kinds)[i].kind) {
                // By address alone: no unit was chosen, so none is checked for.
                selected.targets.push_back({s.addresses[i], SetupKindOf(*kind), std::nullopt});
                // Nothing was read on this path, but the empty entry keeps groups in step with
                // targets.
                selected.groups.push_back(std::nullopt);
                selected.labels.push_back(address);
            } else {
                // Kept with its reason rather than dropped, so the callers can print it and
                // RunBulkCommand can count it as failed.
                selected.unresolved.push_back(address + ": failed: " + (*kinds)[i].reason);
            }
        }
        return selected;
    }
    const auto devices = Inventory(session, request);
    // An inventory cut short may lack devices that match, so nothing is chosen from it.
    if (session.Interrupted()) {
        Complain("interrupted; nothing was sent");
        return std::nullopt;
    }
    for (size_t i : fleet::Select(devices, s)) {
        // Unlike the address path, the target carries the MAC address that was read, so it names a
        // particular unit and not just whatever holds the address.
        selected.targets.push_back({devices[i].address, devices[i].kind, devices[i].Mac()});
        const auto group = devices[i].Integer(settings::kGroupId);
        // The range is checked before the cast, which would otherwise wrap: 70000 would become
        // group 4464. A value outside the range counts as not read.
        selected.groups.push_back(group && std::in_range<uint16_t>(*group)
                                      ? std::optional<uint16_t>(static_cast<uint16_t>(*group))
                                      : std::nullopt);
        selected.labels.push_back(Label(devices[i]));
    }
    return selected;
}

const char* ActionName(fleet::BulkAction action) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point at
    // a missing one. The empty text after the switch covers values outside the enumeration.
    switch (action) {
        case fleet::BulkAction::kReboot:
            return "reboot";
        case fleet::BulkAction::kFactoryReset:
            return "factory reset";
        case fleet::BulkAction::kSet:
            return "set";
    }
    return "";
}

// A plan as the operator reads it (fleet::PlanText).
void PrintPlan(const fleet::PlanData& plan, bool differs, bool checks) {
    std::cout << fleet::PlanText(plan, differs, checks) << std::flush;
}

// The inventory, the plan of a site file and its data (with the new addresses probed), as
// plan and apply start.
struct Planned {
    // PlanSite fills these in order: the plan is made from the devices, and the data from both.
    std::vector<InventoryDevice> devices;
    fleet::SitePlan plan;
    fleet::PlanData data;
};

// Probes only the addresses that NewAddresses returns and passes on those that answer, so that the
// plan data can take them into account. The data is stamped with the current time.
fleet::PlanData DataOf(Session& session, const fleet::SitePlan& plan, const fleet::SiteFile& site,
                       const std::vector<InventoryDevice>& devices) {
    const auto answering = fleet::AddressesAnswering(
        session.link(), fleet::NewAddresses(plan, devices), session.stop());
    return fleet::PlanDataOf(plan, site, devices, answering,
                             fleet::FormatTime(std::chrono::system_clock::now()));
}

std::optional<Planned> PlanSite(Session& session, const FleetRequest& request,
                                const fleet::SiteFile& site) {
    Planned planned;
    planned.devices = Inventory(session, request);
    // Planning from a partial inventory would treat devices not yet found as if they were absent.
    if (session.Interrupted()) {
        Complain("interrupted; nothing was sent");
        return std::nullopt;
    }
    planned.plan = fleet::MakePlan(site, planned.devices, request.selection);
    planned.data = DataOf(session, planned.plan, site, planned.devices);
    // Checked again because DataOf also probes under the stop: a probe that was cut short may have
    // missed an address in use.
    if (session.Interrupted()) {
        Complain("interrupted; nothing was sent");
        return std::nullopt;
    }
    return planned;
}

// Applies plan data and reports it: the checks' problems refuse it whole; else one line per
// device and a summary. `unreadable`: devices found that could not be read (the exit status
// says so). The exit status.
int ApplyAndReport(Session& session, const FleetRequest& request, const fleet::PlanData& plan,
                   bool unreadable, const std::string& what, bool saved) {
    // Comes before the count of changes, so a plan with problems is refused even when it has
    // nothing to write, and in a dry run as well.
    if (const auto problems = plan.Problems(); !problems.empty()) {
        for (const auto& problem : problems) {
            std::cerr << "kora-ctl: refused: " << Printable(problem) << '\n';
        }
        return Complain("nothing was written");
    }
    const size_t changing = plan.Changing();
    if (changing == 0) {
        std::cout << "nothing to write" << std::endl;
        // Nothing to write is only a success when every device found could be read; the state of
        // an unreadable one is unknown.
        return unreadable ? kExitFailed : kExitOk;
    }
    // The checks ran as the plan was made (and refused above): a dry run ends here.
    if (request.dryRun) {
        std::cout << changing << " device(s) would change; nothing was sent (--dry-run)"
                  << std::endl;
        return unreadable ? kExitFailed : kExitOk;
    }
    // The count alone decides here: one changing device goes ahead without a question, two ask.
    // Confirm gets no `show`, because the callers have already printed the plan.
    if (NeedsConfirmation(changing, false) && !request.yes) {
        if (const auto refused =
                Confirm(session, request.command, "Apply " + what + " to", changing)) {
            return *refused;
        }
    }
    fleet::ApplyOptions options;
    options.parallel = request.parallel;
    options.reach = request.reach;
    // A plan loaded from a file may be out of date, so its devices are checked against it before
    // writing. Plans made in this run come from an inventory just taken.
    options.verify = saved;
    options.partial = request.partial;
    size_t failed = 0;
    const auto outcome = fleet::ApplyPlan(
        session.link(), plan, options, session.stop(),
        [&](const fleet::ApplyResult& result) {
            // `failed` is captured by reference and read once ApplyPlan has returned.
            // result.device is an index into plan.devices.
            failed += result.ok ? 0 : 1;
            std::cout << fleet::PlannedDeviceLabel(plan.devices[result.device]) << ": "
                      << (result.ok ? "ok: " : "failed: ") << Printable(result.detail) << std::endl;
        },
        session.clock());
    // A second point of refusal, after the check at the top: ApplyPlan can itself turn the plan
    // down once it has looked at the devices.
    if (!outcome.refused.empty()) {
        for (const auto& problem : outcome.refused) {
            std::cerr << "kora-ctl: refused: " << Printable(problem) << '\n';
        }
        // --partial is only suggested where it could help: for a saved plan that was run without
        // it.
        return Complain(saved && !request.partial
                            ? "nothing was written to any device (--partial writes to the "
                              "devices that still read as planned)"
                            : "nothing was written");
    }
    // Printed before the interrupt is looked at, so the devices already dealt with are accounted
    // for. Five results with one failure read "5 device(s): 4 ok, 1 failed".
    std::cout << outcome.results.size() << " device(s): " << outcome.results.size() - failed
              << " ok, " << failed << " failed" << std::endl;
    if (session.Interrupted()) {
        return Complain("interrupted");
    }
    return failed == 0 && !unreadable ? kExitOk : kExitFailed;
}

}  // namespace

// Resolves a selection to addresses for other commands. The optional outputs follow the order of
// the returned list, provided macs and kinds are empty on entry: those two are appended to, while
// groups is replaced. Unresolved addresses are printed but not returned, so the list can be
// shorter than the one the operator gave.
std::optional<std::vector<Ipv4>> SelectedAddresses(Session& session, const FleetRequest& request,
                                                   std::vector<std::optional<MacAddress>>* macs,
                                                   std::vector<std::optional<uint16_t>>* groups,
                                                   std::vector<SetupKind>* kinds) {
    const auto selected = SelectDevices(session, request);
    if (!selected) {
        return std::nullopt;
    }
    for (const auto& line : selected->unresolved) {
        std::cout << line << std::endl;
    }
    std::vector<Ipv4> ips;
    for (const auto& target : selected->targets) {
        ips.push_back(target.address);
        if (macs != nullptr) {
            macs->push_back(target.mac);
        }
        if (kinds != nullptr) {
            kinds->push_back(target.kind);
        }
    }
    if (groups != nullptr) {
        *groups = selected->groups;
    }
    return ips;
}

// Takes one inventory, prints it in the chosen form and, with watch, goes on to report changes.
// Standard output carries only data in the JSON and CSV forms, so the summary of failures goes to
// standard error there.
int RunList(Session& session, const FleetRequest& request) {
    auto devices = Inventory(session, request);
    if (session.Interrupted()) {
        return Complain("interrupted");
    }
    if (request.json) {
        Json all = Json::array();
        for (const auto& device : devices) {
            // The full list goes along with each device, as it does for the table cells and the
            // CSV form.
            all.push_back(fleet::DeviceRowJson(device, devices));
        }
        std::cout << JsonLine(all) << std::endl;
    } else if (request.csv) {
        std::vector<const InventoryDevice*> rows;
        for (const auto& device : devices) {
            // Pointers into `devices`, which must not grow or shrink while they are in use.
            rows.push_back(&device);
        }
        std::cout << fleet::DevicesCsv(rows, devices) << std::flush;
    }
    // A device with values missing (its row says why) counts as failed.
    const size_t failed = static_cast<size_t>(std::count_if(
        devices.begin(), devices.end(), [](const auto& d) { return !d.problem.empty(); }));
    // Twelve devices of which two have a problem give "12 device(s): 10 read, 2 failed"; without
    // failures only the count is shown.
    std::string summary = std::to_string(devices.size()) + " device(s)";
    if (failed != 0) {
        summary += ": " + std::to_string(devices.size() - failed) + " read, " +
                   std::to_string(failed) + " failed";
    }
    if (!request.json && !request.csv) {
        PrintTable(devices);
        std::cout << summary << std::endl;
    } else if (failed != 0) {
        // The data stays as it is; the count goes where the operator of a script reads it.
        Complain(summary);
    }
    if (!request.watch) {
        return failed == 0 ? kExitOk : kExitFailed;
    }
    // Each device is asked once a second; one that does not answer holds up only itself.
    fleet::StatusWatch watch(session.link(), devices, request.parallel, session.clock());
    // Only the stop ends the loop, so ending a watch with Ctrl-C is its normal end and gives a
    // successful status, whatever the first inventory missed.
    while (!session.stop().Stopped()) {
        for (const auto& event : watch.Round(std::chrono::milliseconds(1000), session.stop())) {
            PrintEvent(event, request.json);
        }
    }
    return kExitOk;
}

// Chooses the devices, shows or confirms the change, then runs it and reports each device as its
// result comes in. `set` may be null; when given, it supplies both the description and the values
// to write.
int RunBulkCommand(Session& session, const FleetRequest& request, fleet::BulkAction action,
                   const SetRequest* set) {
    const auto selected = SelectDevices(session, request);
    if (!selected) {
        return kExitFailed;
    }
    for (const auto& line : selected->unresolved) {
        std::cout << line << std::endl;
    }
    const size_t count = selected->targets.size();
    // With unresolved addresses but no target the command goes on, so that the summary and exit
    // status report them as failed.
    if (count == 0 && selected->unresolved.empty()) {
        return Complain("no device matches the selection; nothing was sent");
    }
    std::string what = ActionName(action);
    if (set != nullptr) {
        what = "set";
        for (const auto& key : set->keys) {
            const Setting* setting = FindSetting(key);
            // Relies on the request being consistent: each entry of keys must name a known setting
            // and have an entry in values, as neither lookup is checked here.
            what += " " + key + "=" + FormatSettingValue(*setting, set->values.at(key));
        }
        what += " (where it differs)";
    }
    // Shared by the dry run, which writes to standard output, and the question, which writes to
    // standard error.
    const auto show = [&](std::ostream& out) {
        for (const auto& label : selected->labels) {
            out << label << ": would " << Printable(what) << '\n';
        }
        out << std::flush;
    };
    if (request.dryRun) {
        show(std::cout);
        std::cout << count << " device(s); nothing was sent (--dry-run)" << std::endl;
        return kExitOk;
    }
    const fleet::Selection& s = request.selection;
    const bool bySelection = s.all || s.nameGlob || s.group || s.mac;
    // One address given by hand needs no question, but a filter asks even if it matches a single
    // device. A count of zero skips the question, since only unresolved addresses are left to
    // report.
    if (NeedsConfirmation(count, bySelection) && !request.yes && count > 0) {
        const std::string question =
            std::string(action == fleet::BulkAction::kSet ? "Change" : "Restart") + " (" +
            ActionName(action) + ")";
        if (const auto refused = Confirm(session, request.command, question, count, show)) {
            return *refused;
        }
    }
    fleet::BulkOptions options;
    options.action = action;
    options.wait = request.wait;
    options.limits.parallel = request.parallel;
    if (set != nullptr) {
        // Works out the rows for one device from its kind and the values read from it. The request
        // is captured as a pointer, so it has to outlive the run.
        options.wanted = [set](SetupKind kind, const SettingValues& read,
                               std::string* error) -> std::optional<SettingValues> {
            // The kind is checked for each device, because one selection can hold both
            // transmitters and receivers; a key that does not suit this kind gives an error for
            // this device.
            if (auto problem = KindProblem(*set, kind == SetupKind::kTx ? kKindTx : kKindRx)) {
                *error = *problem;
                return std::nullopt;
            }
            return CompleteRows(*set, kind, read, error);
        };
    }
    // Starts from the addresses that never became targets, and `total` includes them too. Three
    // targets with one failure and one unresolved address give "4 device(s): 2 ok, 2 failed".
    size_t failed = selected->unresolved.size();
    fleet::RunBulk(
        session.link(), selected->targets, options, session.stop(),
        [&](size_t i, const fleet::BulkResult& result) {
            failed += result.ok ? 0 : 1;
            // The index i is that of the target, which is also that of its label.
            std::cout << selected->labels[i] << ": " << (result.ok ? "ok: " : "failed: ")
                      << Printable(result.detail) << std::endl;
        },
        session.clock());
    const size_t total = count + selected->unresolved.size();
    std::cout << total << " device(s): " << total - failed << " ok, " << failed << " failed"
              << std::endl;
    if (session.Interrupted()) {
        return Complain("interrupted");
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

int RunBackup(Session& session, const FleetRequest& request) {
    const auto devices = Inventory(session, request);
    if (session.Interrupted()) {
        return Complain("interrupted; nothing was saved");
    }
    fleet::SiteFile site;
    site.saved = fleet::FormatTime(std::chrono::system_clock::now());
    size_t incomplete = 0;  // saved without some values, or not saved at all
    const fleet::Selection& s = request.selection;
    // Used when no selection was given: a plain backup covers each device found.
    const fleet::Selection everything{.all = true};
    std::vector<const InventoryDevice*> chosen;
    for (size_t i : fleet::Select(devices, s.Given() ? s : everything)) {
        // The pointers stay valid because `devices` is const. AddToSite reports shared MAC
        // addresses as groups of indexes into `chosen`, so its order must not change before they
        // are used.
        chosen.push_back(&devices[i]);
    }
    // Devices that share a MAC address cannot be keyed by it: they are kept apart, and the
    // operator is told which addresses answer with one MAC address.
    for (const auto& group : fleet::AddToSite(site, chosen)) {
        std::string addresses;
        for (size_t k = 0; k < group.size(); ++k) {
            // Joins the labels as a sentence would: two give "A and B", three give "A, B and C".
            addresses += (k == 0                  ? ""
                          : k + 1 == group.size() ? " and "
                                                  : ", ") +
                         Label(*chosen[group[k]]);
        }
        Warn(addresses + " have the same MAC address " + MacText(*chosen[group.front()]) +
             ": saved apart under \"conflicts\", which plan, apply and restore leave alone");
    }
    for (const InventoryDevice* found : chosen) {
        const InventoryDevice& device = *found;
        // The site file is keyed by MAC address. A device that has one is saved even with values
        // missing, while one without it cannot be saved; both make the backup incomplete.
        if (device.Mac()) {
            if (!device.problem.empty()) {
                Warn(Label(device) + ": " + device.problem + "; saved without those values");
                ++incomplete;
            }
        } else {
            Warn(Label(device) + " is not saved: its MAC address could not be read (" +
                 device.problem + ")");
            ++incomplete;
        }
    }
    // Returns before writing, so an earlier backup at the same path is not replaced by an empty
    // one.
    if (site.devices.empty() && site.conflicts.empty()) {
        return Complain("no device to save; " + request.output + " was not written");
    }
    std::string error;
    if (!fleet::WriteSiteFile(request.output, site, &error)) {
        return Complain(error);
    }
    const size_t saved = site.devices.size();
    std::cout << "saved " << saved << " device(s) to " << request.output;
    if (!site.conflicts.empty()) {
        std::cout << ", and " << site.conflicts.size() << " that share a MAC address apart";
    }
    // This count includes devices that were saved without some values, so it can overlap with the
    // saved count. Of five devices, one with values missing and one without a MAC address give 4
    // saved and 2 failed.
    if (incomplete != 0) {
        std::cout << "; " << incomplete << " device(s) failed";
    }
    std::cout << std::endl;
    return incomplete == 0 && site.conflicts.empty() ? kExitOk : kExitFailed;
}

// Shows how the devices differ from the site file and writes to none of them. The exit status
// reports the gravest finding: a plan that would be refused comes before unreadable devices, and
// those before a plain difference.
int RunPlan(Session& session, const FleetRequest& request, const fleet::SiteFile& site) {
    const auto planned = PlanSite(session, request, site);
    if (!planned) {
        return kExitFailed;
    }
    PrintPlan(planned->data, planned->plan.AnyDifference(), true);
    // Saved before the problems are judged, so a plan with problems is written too; applying it
    // runs into the same check in ApplyAndReport.
    if (!request.planOutput.empty()) {
        std::string error;
        if (!fleet::WritePlanFile(request.planOutput, planned->data, &error)) {
            return Complain(error);
        }
        std::cout << "plan saved to " << request.planOutput << std::endl;
    }
    if (!planned->data.Problems().empty()) {
        return Complain("apply would refuse this plan; nothing was written", kExitRefused);
    }
    // An unread device could hide a difference, so neither "differs" nor "ok" would be a sound
    // answer.
    if (!planned->plan.unreadable.empty()) {
        return Complain("some devices could not be read, so their drift is unknown");
    }
    return planned->plan.AnyDifference() ? kExitDiffers : kExitOk;
}

int RunApply(Session& session, const FleetRequest& request, const fleet::SiteFile& site) {
    const auto planned = PlanSite(session, request, site);
    if (!planned) {
        return kExitFailed;
    }
    PrintPlan(planned->data, planned->plan.AnyDifference(), false);
    // The last argument marks the plan as made just now, which leaves out the check against the
    // devices that a saved plan needs.
    return ApplyAndReport(session, request, planned->data, !planned->plan.unreadable.empty(),
                          "the site file", false);
}

int RunApplyPlan(Session& session, const FleetRequest& request, const fleet::PlanData& plan) {
    // The age is judged before anything is printed or asked, so an expired plan never reaches the
    // question.
    if (const std::string problem =
            fleet::PlanAgeProblem(plan, std::chrono::system_clock::now(), request.maxAge);
        !problem.empty()) {
        return Complain(Printable(problem) + "; nothing was sent");
    }
    // A loaded plan comes without a SitePlan, so whether it differs is worked out from its changes
    // and notes. For the same reason no unreadable devices are reported to ApplyAndReport.
    PrintPlan(plan, plan.Changing() != 0 || !plan.notes.empty(), false);
    return ApplyAndReport(session, request, plan, false, "the plan", true);
}

// Writes one saved device's settings to the unit at a given address, for instance a replacement.
// It builds a site of just that device and then follows the same plan and apply steps as RunApply.
int RunRestore(Session& session, const FleetRequest& request, const fleet::SiteFile& site) {
    // Looked up before the network is used, so an unknown MAC address is refused as a usage error
    // with nothing sent.
    const fleet::SiteDevice* saved = site.Find(request.restoreMac);
    if (saved == nullptr) {
        return Complain("the site file holds no device " + FormatMac(request.restoreMac),
                        kExitUsage);
    }
    // The copy keeps options such as --yes, --dry-run and the parallel limit, but its selection is
    // replaced so that only the unit at the target address is in play.
    FleetRequest unitRequest = request;
    unitRequest.selection = {};
    unitRequest.selection.addresses = {request.restoreTo};
    Planned planned;
    planned.devices = Inventory(session, unitRequest);
    if (session.Interrupted()) {
        return Complain("interrupted; nothing was sent");
    }
    const std::string to = FormatIpv4(request.restoreTo);
    // The scan can turn up other devices as well, so the unit is picked out by its address.
    const auto unit = fleet::Select(planned.devices, unitRequest.selection);
    if (unit.empty()) {
        return Complain("no device answers at " + to);
    }
    const InventoryDevice& device = planned.devices[unit.front()];
    const auto unitMac = device.Mac();
    // The unit's own MAC address is needed to key the saved settings to it below.
    if (!unitMac) {
        return Complain(to + " could not be read: " + device.problem);
    }
    // Transmitters and receivers do not share all settings, so a saved set only fits a unit of its
    // own kind.
    if (device.kind != saved->kind) {
        return Complain(to + " is a " +
                        (device.kind == SetupKind::kTx ? "transmitter" : "receiver") +
                        "; the saved device is not");
    }
    fleet::SiteFile unitSite;
    unitSite.saved = site.saved;
    // The saved entry is adapted to the MAC address of the unit that answers, since its own
    // belongs to the device that was backed up.
    unitSite.devices = {fleet::ForReplacement(*saved, *unitMac)};
    planned.plan = fleet::MakePlan(unitSite, planned.devices, unitRequest.selection);
    planned.data = DataOf(session, planned.plan, unitSite, planned.devices);
    if (session.Interrupted()) {
        return Complain("interrupted; nothing was sent");
    }
    PrintPlan(planned.data, planned.plan.AnyDifference(), false);
    // Passes unitRequest so the narrowed selection stays in force; the question names the MAC
    // address of the saved device, not that of the unit.
    return ApplyAndReport(session, unitRequest, planned.data, !planned.plan.unreadable.empty(),
                          "the settings of " + FormatMac(saved->mac), false);
}

}  // namespace kora::ctl
