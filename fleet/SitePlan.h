#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "config/SetupRead.h"
#include "discovery/ScanTargets.h"
#include "fleet/Inventory.h"
#include "fleet/PlanFile.h"
#include "fleet/Selection.h"
#include "fleet/SiteFile.h"

namespace kora {
class Link;
}

namespace kora::fleet {

// One setting whose value on the device differs from the file's.
struct SettingChange {
    const Setting* setting = nullptr;
    std::optional<SettingValue> device;  // nothing when it could not be read
    SettingValue file;
};

// What a site file would change on one device found, matched by MAC address.
struct DevicePlan {
    size_t device = 0;                   // index among the devices found
    size_t entry = 0;                    // index among the file's devices
    std::vector<SettingChange> changes;  // in Update's row order
    std::string problem;                 // why the device cannot take the file's settings

    bool ChangesNetwork() const;
};

struct SitePlan {
    std::vector<DevicePlan> devices;  // the devices found and held by the file
    std::vector<size_t> notFound;     // file entries whose device was not found
    std::vector<size_t> notInFile;    // devices found that the file does not hold
    std::vector<size_t> unreadable;   // devices found whose MAC address could not be read

    bool AnyDifference() const;
};

// The settings a plan compares and apply writes: every writable setting of the kind but the
// MAC address, in Update's row order.
std::vector<const Setting*> PlannedSettings(SetupKind kind);

// Compares the file with the devices found that `selection` takes (all when not given).
// Entries the selection would not take (by kind, name, group, MAC address or address as the
// file gives them) are not reported as not found.
SitePlan MakePlan(const SiteFile& site, const std::vector<InventoryDevice>& devices,
                  const Selection& selection);

// A device's network settings after the plan: the file's where they change, else the ones
// read.
struct NetworkSetup {
    bool dhcp = false;
    Ipv4 address{};
    Ipv4 netmask{};
    Ipv4 gateway{};
};
NetworkSetup NetworkAfter(const InventoryDevice& device, const DevicePlan* plan);

// The addresses the plan gives to devices (static addresses that change): where apply must
// first look for a device already answering.
std::vector<Ipv4> NewAddresses(const SitePlan& plan, const std::vector<InventoryDevice>& devices);

// The checks before any network setting is written, as sentences; empty when all pass. No two
// devices may end on one address; a new address needs a valid netmask and a gateway inside its
// subnet (or 0.0.0.0); a new address must not already answer (`answering`: the addresses at
// which a device answered a probe). Also refuses a device whose kind differs from the file's.
std::vector<std::string> CheckPlan(const SitePlan& plan,
                                   const std::vector<InventoryDevice>& devices,
                                   const std::vector<Ipv4>& answering);

// The same checks by name (kCheckKind, kCheckOneAddress, kCheckSubnet, kCheckAddressFree, in
// that order), each with the problems it found.
std::vector<PlanCheck> PlanChecks(const SitePlan& plan, const std::vector<InventoryDevice>& devices,
                                  const std::vector<Ipv4>& answering);

// The plan as data that apply executes and nothing else: per device the file holds and the
// scan found, its identity, the settings read (`made` stands for the read time of a device
// without one) and the rows to write in write order (the others first, then DHCP and the
// addresses; a changed address carries the netmask and gateway along, as command 3 sends all
// three); the checks (PlanChecks with `answering`); and what the plan leaves alone as notes.
// plan.devices[k] becomes the data's devices[k].
PlanData PlanDataOf(const SitePlan& plan, const SiteFile& site,
                    const std::vector<InventoryDevice>& devices, const std::vector<Ipv4>& answering,
                    const std::string& made);

// Asks each address by unicast scan query whether a device answers there; the addresses that
// answered.
std::vector<Ipv4> AddressesAnswering(Link& link, const std::vector<Ipv4>& addresses,
                                     const StopSignal& stop);

struct ApplyOptions {
    int parallel = 16;
    ScanOptions reach;  // how the devices are found again after a restart
    // How long a device that restarts for a new address is looked for by its MAC address.
    Clock::Millis comeBackBound{kLinkWaitBound};
    // For a plan made earlier (a saved one): before anything is written, the new addresses are
    // probed again and every changing device's MAC address and the rows it will take are read
    // again; a device where one differs from the plan's is refused ("stale: KEY was A, now
    // B"), and then nothing is written to any device unless `partial`, which lets the others
    // go ahead.
    bool verify = false;
    bool partial = false;
};

// What apply did to one device.
struct ApplyResult {
    size_t device = 0;  // index among the plan's devices (among the devices found for a SitePlan)
    bool ok = false;
    std::vector<std::string> written;  // the rows written
    std::string detail;                // what happened, or why it failed
    std::optional<Ipv4> address;       // where the device answers now, when it moved
};

struct ApplyOutcome {
    std::vector<std::string> refused;  // checks that failed: nothing was sent at all
    std::vector<ApplyResult> results;  // one per device plan with changes, in plan order
};

// Applies plan data exactly: its checks first (any problem refuses it whole), with `verify`
// the read-again above, then per device that has rows, at most `parallel` at once, its MAC
// address read and checked and its rows written in order. A device whose network settings
// were written is rebooted, found again by its MAC address with scans (at the address it was
// given), and read back, judged against the rows' "write" values; one that does not come back
// within the bound is reported with that address, and nothing is sent to it again. Nothing
// but the plan's rows is written. `done` gets each result once it is final.
ApplyOutcome ApplyPlan(Link& link, const PlanData& plan, const ApplyOptions& options,
                       const StopSignal& stop,
                       const std::function<void(const ApplyResult&)>& done = {},
                       const Clock& clock = RealClock());

// The one-step form for a plan made right now from `devices`: the new addresses probed, the
// data made (PlanDataOf) and applied as above.
ApplyOutcome ApplyPlan(Link& link, const SitePlan& plan, const SiteFile& site,
                       const std::vector<InventoryDevice>& devices, const ApplyOptions& options,
                       const StopSignal& stop,
                       const std::function<void(const ApplyResult&)>& done = {},
                       const Clock& clock = RealClock());

// The devices as they are now, for a plan made from an older read (a page's last scan): every
// device the plan holds is read again (settings and status), at most `parallel` at once, so
// that the plan made again writes against fresh values. A device that could not be read whole
// or at whose address another MAC address answers keeps its old record: apply's own MAC check
// then refuses it with the reason.
std::vector<InventoryDevice> ReadPlannedAgain(Link& link, const SitePlan& plan,
                                              const std::vector<InventoryDevice>& devices,
                                              int parallel, const StopSignal& stop,
                                              const Clock& clock = RealClock());

// A site entry made to fit a replacement unit: the saved settings of `saved` under the unit's
// own MAC address, so that restore plans and applies like apply and never writes a MAC.
SiteDevice ForReplacement(const SiteDevice& saved, const MacAddress& unitMac);

}  // namespace kora::fleet
