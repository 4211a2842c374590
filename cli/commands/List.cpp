// kora-ctl list: every device found, read whole, one row each; --watch for changes.

#include <CLI/CLI.hpp>

#include "cli/commands/CommandLine.h"

namespace kora::ctl {

namespace {

CLI::App* Add(CLI::App& app, const char* name, CommandLine& line) {
    auto* sub = app.add_subcommand(
        name, "scan, then read every device's identity, settings and status: one row each");
    AddSiteScan(sub, line.p);
    auto* listJson = sub->add_flag("--json", line.p.json, "print one JSON array of the devices");
    sub->add_flag("--csv", line.p.csv, "print comma-separated values with a header line")
        ->excludes(listJson);
    sub->add_flag("--watch", line.p.watch,
                  "then poll every device's status once a second and print one line per change "
                  "(with --json one object per line) until Ctrl-C");
    sub->footer(
        "Columns: kind, name, address, MAC, DHCP, group ID, firmware version(s), the "
        "transmitter a receiver\nfollows (its address and name), link, video lock, HDCP, and "
        "why a device could not be read.\nA device whose read failed is read once more after the "
        "others; its row says so (--json: \"retried\").\nEvents: online, offline (after three "
        "missed polls), "
        "link, video lock, hdcp, followed transmitter.\nExit status 1 (without --watch) when "
        "a device could not be read whole; the summary counts them.");
    return sub;
}

int Run(Session& session, CommandLine& line) {
    return RunList(session, line.fleet);
}

}  // namespace

const Command kListCommand{"list", Add, nullptr, nullptr, Run};

}  // namespace kora::ctl
