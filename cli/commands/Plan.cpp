// kora-ctl plan: what apply would change, from a site file and the devices.

#include <CLI/CLI.hpp>

#include "cli/commands/CommandLine.h"
#include "fleet/WholeFile.h"

namespace kora::ctl {

namespace {

CLI::App* Add(CLI::App& app, const char* name, CommandLine& line) {
    auto* sub =
        app.add_subcommand(name, "compare a site file with the devices: what apply changes");
    AddSiteFile(sub, line.p);
    AddOnly(sub, line.p);
    AddSelection(sub, line.p, true);
    AddSiteScan(sub, line.p);
    sub->add_option("-o,--output", line.p.planOutput,
                    "also save the plan to this file (replaced whole), for 'apply PLAN'")
        ->type_name("PLAN");
    sub->footer(
        "Prints per device (matched by MAC address) each row apply would write as KEY: device "
        "value -> file value,\nin write order, the restart an address change needs, the "
        "devices of the file not found, the\ndevices found that the file does not hold, and "
        "every problem a check finds (two devices on one\naddress, a bad netmask or a gateway "
        "outside the subnet, a new address already answering, a\ndevice of another kind). "
        "Nothing is written to any device.\nExit status: 0 nothing differs, 3 apply would make "
        "the changes shown, 4 a check would refuse\nthe apply, 1 a device could not be read, 2 "
        "a bad file.");
    return sub;
}

std::optional<int> Check(CommandLine& line) {
    if (auto end = ReadSiteFile(line, false)) {
        return end;
    }
    if (!line.p.planOutput.empty()) {
        if (const auto problem = fleet::OutputFileProblem(line.p.planOutput, {line.p.siteFile});
            !problem.empty()) {
            return Complain(problem, kExitUsage);
        }
    }
    return std::nullopt;
}

int Run(Session& session, CommandLine& line) {
    return RunPlan(session, line.fleet, *line.site);
}

}  // namespace

const Command kPlanCommand{"plan", Add, nullptr, Check, Run};

}  // namespace kora::ctl
