#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cli/Ctl.h"
#include "cli/Session.h"
#include "cli/SetKeys.h"
#include "fleet/BulkActions.h"
#include "fleet/PlanFile.h"
#include "fleet/Selection.h"
#include "fleet/SiteFile.h"

// The site-wide subcommands of kora-ctl: list, bulk reboot/factory-reset/set over a
// selection, backup, plan, apply and restore.
namespace kora::ctl {

// Exit status of `plan` when something differs.
inline constexpr int kExitDiffers = 3;
// Exit status of `plan` when a check would refuse the apply.
inline constexpr int kExitRefused = 4;

struct FleetRequest {
    std::string command;  // the subcommand, as the operator is told of a refusal
    fleet::Selection selection;
    std::string kindGiven;  // --kind as given ("tx", "rx" or empty)
    ScanOptions reach;      // --target ranges, asked by unicast besides the broadcasts
    int scanMs = 1000;
    int parallel = 16;
    bool json = false;
    bool csv = false;
    bool watch = false;
    bool yes = false;
    bool dryRun = false;
    bool wait = false;
    std::string output;      // backup -o
    std::string planOutput;  // plan -o
    bool partial = false;    // apply of a saved plan: the devices that still read as planned
    std::chrono::seconds maxAge{std::chrono::hours(24)};  // the oldest saved plan applied
    MacAddress restoreMac{};
    Ipv4 restoreTo{};
};

int RunList(Session& session, const FleetRequest& request);
// The addresses of the devices a selection with filters takes, in the inventory's order
// (devices whose kind is unknown are named on standard output); nothing when interrupted.
// `macs` (when given) gets each device's MAC address as read, where it was; `groups` (when
// given) its group ID as the inventory read it.
std::optional<std::vector<Ipv4>> SelectedAddresses(
    Session& session, const FleetRequest& request,
    std::vector<std::optional<MacAddress>>* macs = nullptr,
    std::vector<std::optional<uint16_t>>* groups = nullptr,
    std::vector<SetupKind>* kinds = nullptr);
// reboot, factory-reset or set (with `set`) over a selection.
int RunBulkCommand(Session& session, const FleetRequest& request, fleet::BulkAction action,
                   const SetRequest* set);
int RunBackup(Session& session, const FleetRequest& request);
int RunPlan(Session& session, const FleetRequest& request, const fleet::SiteFile& site);
int RunApply(Session& session, const FleetRequest& request, const fleet::SiteFile& site);
// Applies a plan saved by `plan -o`, exactly, after reading its devices again.
int RunApplyPlan(Session& session, const FleetRequest& request, const fleet::PlanData& plan);
int RunRestore(Session& session, const FleetRequest& request, const fleet::SiteFile& site);

}  // namespace kora::ctl
