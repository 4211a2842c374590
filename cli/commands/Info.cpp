// kora-ctl info: reads every setting of one device or several.

#include <CLI/CLI.hpp>

#include "cli/commands/CommandLine.h"

namespace kora::ctl {

namespace {

CLI::App* Add(CLI::App& app, const char* name, CommandLine& line) {
    auto* sub = app.add_subcommand(name, "read all settings of one or more devices");
    AddReadTargets(sub, line.p);
    sub->add_flag("--json", line.p.json,
                  "print one JSON object (an array of them for several addresses); a value "
                  "that could not be read is null");
    sub->footer(
        "A value that could not be read is named on standard error; exit status 1.\n"
        "Several addresses: one block per device, headed by its address, in the order given;\n"
        "with --json one JSON array in that order, each object beginning with \"address\"; "
        "a device\nthat failed has an \"error\" saying why. Exit status 1 if any device "
        "failed.");
    return sub;
}

int Run(Session& session, CommandLine& line) {
    return RunInfo(session, line.reads);
}

}  // namespace

const Command kInfoCommand{"info", Add, nullptr, nullptr, Run};

}  // namespace kora::ctl
