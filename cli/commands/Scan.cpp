// kora-ctl scan: finds the devices on the local networks and in the --target ranges.

#include <CLI/CLI.hpp>

#include "cli/commands/CommandLine.h"

namespace kora::ctl {

namespace {

// Looks for devices by broadcast, by direct queries to given ranges, or both, and prints what it
// finds. Add binds the options, Check refuses a combination that would query nothing, and Run
// hands the finished scan options to RunScan.
CLI::App* Add(CLI::App& app, const char* name, CommandLine& line) {
    auto* sub = app.add_subcommand(
        name, "find the devices on every local network (and in the ranges of --target)");
    // By the formula in the help text, the default 5 takes at least 2 x 5 + 1 = 11 seconds, and 0,
    // taken as 1, at least 3.
    sub->add_option("--seconds", line.p.seconds,
                    "scan time in seconds (default 5; 0 means 1); a scan lasts at least "
                    "2 x S + 1 seconds")
        ->check(CLI::Range(0, 2147483647))
        ->type_name("S");
    sub->add_flag("--json", line.p.json, "print one JSON array of the devices found");
    sub->add_option("--target", line.p.scanTargets,
                    "also ask every host of this address or range directly, each scan "
                    "cycle (repeatable; a /16 at most): finds devices behind a router")
        ->type_name("A.B.C.D[/N]");
    sub->add_flag("--no-broadcast", line.p.noBroadcast,
                  "query only the --target ranges, not the local networks");
    // The times follow from the rate: a /24 has 256 addresses, 256 / 2000 = 0.128 s, and a /16 has
    // 65536, about 32.8 s.
    sub->footer(
        "Prints the transmitters, then the receivers, sorted as KORA Control Center lists "
        "them.\nJSON: [{\"kind\":\"tx\"|\"rx\",\"deviceName\",\"deviceIp\",\"infoWord1\","
        "\"infoWord2\",\"infoBytes\"}...]\n"
        "A scan broadcasts its query on every IPv4 address of every interface. --target "
        "queries go out\nby unicast, 2000 a second at most, so a /24 adds about 0.1 s to each "
        "cycle and a /16 about 33 s.");
    return sub;
}

std::optional<int> Check(CommandLine& line) {
    // This looks at the targets in line.scan, not at the option texts in line.p, so it has to run
    // after the shared options are read.
    if (line.p.noBroadcast && line.scan.reach.targets.empty()) {
        return Complain("--no-broadcast needs at least one --target, or nothing is queried",
                        kExitUsage);
    }
    return std::nullopt;
}

int Run(Session& session, CommandLine& line) {
    return RunScan(session, line.scan);
}

}  // namespace

const Command kScanCommand{"scan", Add, nullptr, Check, Run};

}  // namespace kora::ctl
