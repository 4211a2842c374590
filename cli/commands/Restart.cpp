// kora-ctl reboot and factory-reset: restart one device or a selection.

#include <CLI/CLI.hpp>

#include "cli/Confirm.h"
#include "cli/commands/CommandLine.h"

namespace kora::ctl {

namespace {

// reboot and factory-reset: one address as always, or a selection.
void AddBulkTargets(CLI::App* sub, Parsed& p) {
    sub->add_option("IP", p.ips, "the devices' IPv4 addresses")
        ->check(Ipv4Text())
        ->type_name("A.B.C.D");
    sub->add_option("--kind", p.kind,
                    "tx or rx; with addresses alone, the kind of each (without it a one-second "
                    "scan learns it); with other filters, only devices of that kind")
        ->check(CLI::IsMember({"tx", "rx"}));
    AddSelection(sub, p, false);
    AddSiteScan(sub, p);
    AddChangeFlags(sub, p.yes, p.dryRun);
}

CLI::App* AddRestart(CLI::App& app, const char* name, Parsed& p, const char* description) {
    auto* sub = app.add_subcommand(name, description);
    AddBulkTargets(sub, p);
    sub->add_flag("--wait", p.wait, "then wait, at most 120 s, until it reports its link up");
    sub->footer(kSelectionFooter);
    return sub;
}

CLI::App* AddReboot(CLI::App& app, const char* name, CommandLine& line) {
    return AddRestart(app, name, line.p, "restart devices (command 240)");
}

CLI::App* AddFactoryReset(CLI::App& app, const char* name, CommandLine& line) {
    return AddRestart(app, name, line.p,
                      "restore devices' factory settings; each keeps its address (command 35)");
}

int RunReboot(Session& session, CommandLine& line) {
    return RunChange(session, line, fleet::BulkAction::kReboot);
}

int RunFactoryReset(Session& session, CommandLine& line) {
    return RunChange(session, line, fleet::BulkAction::kFactoryReset);
}

}  // namespace

const Command kRebootCommand{"reboot", AddReboot, nullptr, CheckChangeTargets, RunReboot};
const Command kFactoryResetCommand{"factory-reset", AddFactoryReset, nullptr, CheckChangeTargets,
                                   RunFactoryReset};

}  // namespace kora::ctl
