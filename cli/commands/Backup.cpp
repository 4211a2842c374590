// kora-ctl backup: saves the settings of the devices found to a site file.

#include <CLI/CLI.hpp>

#include "cli/commands/CommandLine.h"
#include "fleet/WholeFile.h"

namespace kora::ctl {

namespace {

CLI::App* Add(CLI::App& app, const char* name, CommandLine& line) {
    auto* sub = app.add_subcommand(
        name, "save the settings of every device found (or of a selection) to a site file");
    AddOnly(sub, line.p);
    AddSelection(sub, line.p, true);
    AddSiteScan(sub, line.p);
    sub->add_option("-o,--output", line.p.output, "the site file to write (replaced whole)")
        ->required()
        ->type_name("FILE");
    return sub;
}

std::optional<int> Check(CommandLine& line) {
    return Refuse(fleet::OutputFileProblem(line.p.output, {}));
}

int Run(Session& session, CommandLine& line) {
    return RunBackup(session, line.fleet);
}

}  // namespace

const Command kBackupCommand{"backup", Add, nullptr, Check, Run};

}  // namespace kora::ctl
