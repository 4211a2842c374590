// kora-ctl set: writes the settings that differ, to one device or a selection.

#include <CLI/CLI.hpp>

#include "cli/Confirm.h"
#include "cli/commands/CommandLine.h"
#include "config/SetupFormat.h"

namespace kora::ctl {

namespace {

// Changes settings on one device or many. Addresses and KEY=VALUE words arrive in one positional
// list, which ReadSettings splits into p.ips and a parsed request before the shared options are
// read; CheckChangeTargets follows, and Run starts the change as a kSet bulk action.
CLI::App* Add(CLI::App& app, const char* name, CommandLine& line) {
    auto* sub = app.add_subcommand(
        name, "change settings: only those that differ from the device's are written");
    sub->add_option("SETTINGS", line.p.assignments,
                    "the devices' addresses (or a selection), then one KEY=VALUE for each "
                    "setting to change")
        ->type_name("[IP...] KEY=VALUE...")
        ->required();
    sub->add_option("--kind", line.p.kind,
                    "tx or rx; with addresses alone, the kind of each (without it a one-second "
                    "scan learns it); with other filters, only devices of that kind")
        ->check(CLI::IsMember({"tx", "rx"}));
    AddSelection(sub, line.p, false);
    AddSiteScan(sub, line.p);
    AddChangeFlags(sub, line.p.yes, line.p.dryRun);
    sub->footer(SetKeysHelp() +
                "ipAddress, netmask and gateway go out together in one command; the ones not "
                "given\nkeep the device's values. Rows are written in the setup page's order; "
                "the first\nfailed write ends the update (exit status 1, naming the row). An "
                "unknown key or a\nvalue out of range is refused before anything is sent "
                "(exit status 2).\n" +
                kSelectionFooter);
    return sub;
}

// Leading addresses, then the settings.
std::optional<int> ReadSettings(CommandLine& line) {
    Parsed& p = line.p;
    size_t first = 0;
    for (; first < p.assignments.size() && ParseIpv4(p.assignments[first]); ++first) {
        p.ips.push_back(p.assignments[first]);
    }
    // Drops the addresses just copied, so that what remains is the settings alone; in the example,
    // groupId=12.
    p.assignments.erase(p.assignments.begin(),
                        p.assignments.begin() + static_cast<std::ptrdiff_t>(first));
    if (p.assignments.empty()) {
        return Complain("SETTINGS: no KEY=VALUE given (see kora-ctl set --help)", kExitUsage);
    }
    std::string error;
    // An empty request means the settings were refused, and the reason is then in error.
    line.request = ParseSetRequest(p.assignments, &error);
    if (!line.request) {
        return Complain(error, kExitUsage);
    }
    return std::nullopt;
}

int Run(Session& session, CommandLine& line) {
    return RunChange(session, line, fleet::BulkAction::kSet);
}

}  // namespace

const Command kSetCommand{"set", Add, ReadSettings, CheckChangeTargets, Run};

}  // namespace kora::ctl
