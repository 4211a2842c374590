// kora-ctl upgrade: its devices as a selection gives them (cli/UpgradeCommand.h: the rest).

#include <CLI/CLI.hpp>

#include "cli/commands/CommandLine.h"

namespace kora::ctl {

namespace {

// Upgrades firmware on devices given by address or taken from a selection. CheckOptions judges the
// upgrade options alone, before the shared options are read; CheckDevices runs after them, since
// it needs line.filters. With filters, Run first turns the selection into a plain address list in
// line.upgrade, so RunUpgrade gets its devices in the same form either way.
CLI::App* Add(CLI::App& app, const char*, CommandLine& line) {
    auto* sub = AddUpgradeCommand(app, line.upgrade);
    // A rollout's devices may be a selection of the devices of --kind found by a scan.
    AddSelection(sub, line.p, false);
    sub->add_option("--target", line.p.scanTargets,
                    "with a selection: also ask every host of this address or range directly "
                    "(repeatable; a /16 at most)")
        ->type_name("A.B.C.D[/N]");
    sub->add_option("--seconds", line.p.fleetSeconds, "with a selection: scan time in seconds")
        ->check(CLI::Range(0, 3600))
        ->type_name("S");
    return sub;
}

std::optional<int> CheckOptions(CommandLine& line) {
    return Refuse(UpgradeOptionsProblem(line.upgrade));
}

std::optional<int> CheckDevices(CommandLine& line) {
    if (line.upgrade.ips.empty() && !line.filters) {
        return Complain("give the devices: addresses, or --all, --name, --group, --mac",
                        kExitUsage);
    }
    // A bare address does not tell which kind's file belongs to the device; a selection does, as
    // it returns the kinds too.
    if (BothKinds(line.upgrade) && !line.filters) {
        return Complain(
            "without --kind the devices come from a selection (--all, --name, --group, --mac), "
            "each with its kind's file",
            kExitUsage);
    }
    return std::nullopt;
}

int Run(Session& session, CommandLine& line) {
    // Without filters the typed addresses go to RunUpgrade as they stand.
    if (line.filters) {
        // Every device of the firmware's kind that the selection takes.
        line.fleet.selection.addresses.clear();
        // Typed addresses become part of the selection here; the dereference relies on their text
        // having been checked before Run.
        for (const auto& text : line.upgrade.ips) {
            line.fleet.selection.addresses.push_back(*ParseIpv4(text));
        }
        // Without --kind both kinds, each device with its kind's file.
        line.fleet.selection.kind = BothKinds(line.upgrade)     ? std::nullopt
                                    : line.upgrade.kind == "tx" ? std::optional(SetupKind::kTx)
                                                                : std::optional(SetupKind::kRx);
        std::vector<SetupKind> kinds;
        const auto selected = SelectedAddresses(session, line.fleet, &line.upgrade.macs,
                                                &line.upgrade.groups, &kinds);
        // No value means the selection could not be made, which differs from one that was made and
        // matched nothing.
        if (!selected) {
            return kExitFailed;
        }
        if (selected->empty()) {
            return Complain("no device matches the selection; nothing was sent");
        }
        line.upgrade.selection = true;
        // The typed addresses already served as filters, so the list is rebuilt from the result;
        // keeping them would list a matched device twice.
        line.upgrade.ips.clear();
        for (const Ipv4& ip : *selected) {
            line.upgrade.ips.push_back(FormatIpv4(ip));
        }
        for (const SetupKind kind : kinds) {
            line.upgrade.kinds.push_back(kind == SetupKind::kTx ? "tx" : "rx");
        }
    }
    return RunUpgrade(session, line.upgrade);
}

}  // namespace

const Command kUpgradeCommand{"upgrade", Add, CheckOptions, CheckDevices, Run};

}  // namespace kora::ctl
