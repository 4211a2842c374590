// kora-ctl apply: writes a site file's settings where they differ, or a saved plan.

#include <CLI/CLI.hpp>

#include "cli/Confirm.h"
#include "cli/commands/CommandLine.h"
#include "common/TerminalText.h"

namespace kora::ctl {

namespace {

CLI::App* Add(CLI::App& app, const char* name, CommandLine& line) {
    auto* sub = app.add_subcommand(
        name,
        "write a site file's settings where they differ from the devices', or apply a saved plan");
    sub->add_option("FILE", line.p.siteFile, "a site file written by backup, or a plan by plan -o")
        ->required()
        ->type_name("FILE");
    AddOnly(sub, line.p);
    AddSelection(sub, line.p, true);
    AddSiteScan(sub, line.p);
    AddChangeFlags(sub, line.p.yes, line.p.dryRun);
    sub->add_flag("--partial", line.p.partial,
                  "with a saved plan: when some devices no longer read as planned, write the "
                  "others");
    sub->add_option("--max-age", line.p.maxAge,
                    "with a saved plan: refuse it when older than this (default 24h; e.g. "
                    "90m, 3600s, or seconds)")
        ->type_name("AGE");
    sub->footer(
        "Only the settings that differ are written, in the setup page's order, DHCP and the "
        "addresses last\nand only when no two devices would end on one address, each gateway "
        "lies inside its subnet and\nno device already answers at a new address (else nothing "
        "is written). A device given a new\naddress is rebooted, found again by its MAC "
        "address and read back.\nA saved plan (plan -o) is applied exactly as it stands: "
        "first every device's MAC address and\nthe rows it will take are read again; one that "
        "differs refuses the plan (\"stale: KEY was A, now\nB\") and nothing is written to "
        "any device, unless --partial lets the others go ahead.\nA plan older than --max-age, "
        "of another version, malformed, with a failed check or whose\ndevices answer with "
        "other MAC addresses is refused before anything is written; it takes no\nselection. "
        "Exit status: 0 all written, 1 something refused or failed, 2 a bad file.\n" +
        std::string(kConfirmFooter));
    return sub;
}

std::optional<int> Check(CommandLine& line) {
    if (auto end = ReadSiteFile(line, true)) {
        return end;
    }
    if (const auto age = fleet::ParseAge(line.p.maxAge)) {
        line.fleet.maxAge = *age;
    } else {
        return Complain("--max-age: '" + Printable(line.p.maxAge) +
                            "' is not an age like 90m, 24h, 3600s or a number of seconds",
                        kExitUsage);
    }
    return std::nullopt;
}

int Run(Session& session, CommandLine& line) {
    return line.savedPlan ? RunApplyPlan(session, line.fleet, *line.savedPlan)
                          : RunApply(session, line.fleet, *line.site);
}

}  // namespace

const Command kApplyCommand{"apply", Add, nullptr, Check, Run};

}  // namespace kora::ctl
