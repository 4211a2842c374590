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
// Whether a setting takes effect only when the device restarts (DHCP and the addresses).
bool IsNetworkSetting(const Setting& setting);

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

// Asks each address by unicast scan query whether a device answers there; the addresses that
// answered.
std::vector<Ipv4> AddressesAnswering(Link& link, const std::vector<Ipv4>& addresses,
                                     const StopSignal& stop);

struct ApplyOptions {
    int parallel = 16;
    ScanOptions reach;  // how the devices are found again after a restart
    // How long a device that restarts for a new address is looked for by its MAC address.
    Clock::Millis comeBackBound{kLinkWaitBound};
};

// What apply did to one device.
struct ApplyResult {
    size_t device = 0;  // index among the devices found
    bool ok = false;
    std::vector<std::string> written;  // the rows written
    std::string detail;                // what happened, or why it failed
    std::optional<Ipv4> address;       // where the device answers now, when it moved
};

struct ApplyOutcome {
    std::vector<std::string> refused;  // checks that failed: nothing was sent at all
    std::vector<ApplyResult> results;  // one per device plan with changes, in plan order
};

// Applies a plan: first the checks (CheckPlan, with a probe of the new addresses); when one
// fails nothing is written to any device. Then per device, at most `parallel` at once, the
// changed rows in Update's order with the network rows last. A device whose network settings
// were written is rebooted, found again by its MAC address with scans (at the address it was
// given), and read back; one that does not come back within the bound is reported with that
// address, and nothing is sent to it again. `done` gets each result once it is final.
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
