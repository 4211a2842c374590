// kora-ctl restore: one saved device's settings onto a replacement unit.

#include <CLI/CLI.hpp>

#include "cli/Confirm.h"
#include "cli/commands/CommandLine.h"

namespace kora::ctl {

namespace {

// Copies one saved device's settings to the unit at another address. Add binds the options to the
// shared CommandLine, Check turns their texts into the values that RunRestore needs, and Run
// passes those on with the site read from the file.
CLI::App* Add(CLI::App& app, const char* name, CommandLine& line) {
    auto* sub = app.add_subcommand(
        name, "put one saved device's settings (all but its MAC address) onto a replacement");
    AddSiteFile(sub, line.p);
    sub->add_option("--mac", line.p.mac, "the saved device, by its MAC address")
        ->required()
        ->check(MacText());
    sub->add_option("--to", line.p.restoreTo, "the replacement unit's address")
        ->required()
        ->check(Ipv4Text())
        ->type_name("A.B.C.D");
    AddSiteScan(sub, line.p);
    AddChangeFlags(sub, line.p.yes, line.p.dryRun);
    sub->footer(
        "The unit's settings that differ are printed first, as apply prints them, then "
        "written with apply's\nchecks.\n" +
        std::string(kConfirmFooter));
    return sub;
}

std::optional<int> Check(CommandLine& line) {
    // A value here is an exit status that ends the program. Run dereferences line.site, so it
    // depends on this read having succeeded.
    if (auto end = ReadSiteFile(line, false)) {
        return end;
    }
    // Both dereferences rely on Add: required() makes the texts present and the option checks
    // refuse malformed ones.
    line.fleet.restoreMac = *fleet::ParseMacOption(line.p.mac);
    line.fleet.restoreTo = *ParseIpv4(line.p.restoreTo);
    // Here --mac names the saved device and is no filter: the replacement at --to has a MAC
    // address of its own.
    line.fleet.selection.mac.reset();
    return std::nullopt;
}

int Run(Session& session, CommandLine& line) {
    return RunRestore(session, line.fleet, *line.site);
}

}  // namespace

const Command kRestoreCommand{"restore", Add, nullptr, Check, Run};

}  // namespace kora::ctl
