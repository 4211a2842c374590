// kora-ctl: finds, reads and changes KORA transmitters and receivers from the command line.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/Confirm.h"
#include "cli/FleetCommands.h"
#include "cli/MonitorCommand.h"
#include "cli/ServeCommand.h"
#include "cli/UpgradeCommand.h"
#include "common/OpenFileLimit.h"
#include "config/SetupFormat.h"
#include "fleet/WholeFile.h"

namespace kora::ctl {
namespace {

const char* const kDescription =
    "kora-ctl finds KORA video-over-IP transmitters (tx) and receivers (rx) on the local\n"
    "networks and reads or changes their settings, like the setup pages of KORA Control\n"
    "Center. It uses UDP port 9002 (scan) and TCP port 9001 (replies) on this host, so it\n"
    "cannot run beside a running KORA Control Center.";

const char* const kFooter =
    "Exit status: 0 success, 1 the device or the link failed, 2 the command line was refused\n"
    "(nothing is sent then). Run 'kora-ctl SUBCOMMAND --help' for each subcommand.\n"
    "Examples:\n"
    "  kora-ctl scan --seconds 2 --json\n"
    "  kora-ctl scan --target 10.20.0.0/24\n"
    "  kora-ctl info 192.168.1.20\n"
    "  kora-ctl info 192.168.1.20 192.168.1.21 10.20.0.15 --json\n"
    "  kora-ctl set 192.168.1.20 groupId=12 deviceName='Stage left'\n"
    "  kora-ctl status 192.168.1.21 --kind rx --watch\n"
    "  kora-ctl list --target 10.20.0.0/24 --csv\n"
    "  kora-ctl reboot --kind rx --name 'Hall*' --parallel 8 --yes\n"
    "  kora-ctl backup -o site.json && kora-ctl plan site.json\n"
    "  kora-ctl plan site.json -o plan.json && kora-ctl apply plan.json";

// A dotted IPv4 address, checked by the parser so that a bad one is a usage error.
CLI::Validator Ipv4Text() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return ParseIpv4(text) ? std::string()
                                   : "'" + text + "' is not a dotted IPv4 address (A.B.C.D)";
        },
        "", "IPv4");
}

struct Parsed {
    GlobalOptions global;
    std::string ip;
    std::vector<std::string> ips;
    int parallel = ReadTargets{}.parallel;
    std::vector<std::string> scanTargets;
    bool noBroadcast = false;
    std::string kind;
    bool json = false;
    bool watch = false;
    bool wait = false;
    int seconds = 5;
    std::vector<std::string> assignments;
    std::string bind, scanDestination, systemIp;
    // The site-wide subcommands.
    bool all = false;
    std::string nameGlob;
    std::string groupId;
    std::string mac;
    bool yes = false;
    bool dryRun = false;
    bool csv = false;
    int fleetSeconds = 1;
    std::string siteFile;
    std::string output;
    std::string planOutput;
    bool partial = false;
    std::string maxAge = "24h";
    std::string restoreTo;
};

// A MAC address as --mac takes it.
CLI::Validator MacText() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return fleet::ParseMacOption(text)
                       ? std::string()
                       : "'" + text + "' is not a MAC address (12 hexadecimal digits)";
        },
        "", "HEX");
}

// A group ID as --group takes it: decimal digits only.
CLI::Validator GroupText() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return fleet::ParseGroupOption(text)
                       ? std::string()
                       : "'" + text + "' is not a group ID (0 to 65535, decimal digits)";
        },
        "", "N");
}

// The scan that finds the devices of a site-wide subcommand: its time and its --target ranges.
void AddSiteScan(CLI::App* sub, Parsed& p) {
    sub->add_option("--seconds", p.fleetSeconds,
                    "scan time in seconds (default 1; a scan lasts at least 2 x S + 1 seconds)")
        ->check(CLI::Range(0, 3600))
        ->type_name("S");
    sub->add_option("--target", p.scanTargets,
                    "also ask every host of this address or range directly (repeatable; a /16 "
                    "at most): finds devices behind a router")
        ->type_name("A.B.C.D[/N]");
    sub->add_option("--parallel", p.parallel,
                    "work on at most N devices at once (default 16, at most 64)")
        ->check(CLI::Range(1, kMaxParallel))
        ->type_name("N");
}

// The filters of a selection; `withKind` adds --kind (reboot, factory-reset and set have it
// already).
void AddSelection(CLI::App* sub, Parsed& p, bool withKind) {
    sub->add_flag("--all", p.all, "every device found");
    if (withKind) {
        sub->add_option("--kind", p.kind, "only transmitters (tx) or receivers (rx)")
            ->check(CLI::IsMember({"tx", "rx"}));
    }
    sub->add_option("--name", p.nameGlob, "only devices whose name matches this pattern (* ? [])")
        ->type_name("GLOB");
    sub->add_option("--group", p.groupId, "only devices with this group ID")
        ->check(GroupText())
        ->type_name("N");
    sub->add_option("--mac", p.mac, "only the device with this MAC address")->check(MacText());
}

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

const std::string kSelectionFooter =
    "Selection: addresses, or --all, --kind, --name, --group, --mac (all that are given must "
    "hold).\nOne result line per device (the reason on failure), then a summary; exit status "
    "1 if any\ndevice failed.\n" +
    std::string(kConfirmFooter);

// Adds one or more device addresses, --kind and --parallel to a subcommand that reads.
void AddReadTargets(CLI::App* sub, Parsed& p) {
    sub->add_option("IP", p.ips, "the devices' IPv4 addresses; several are read in parallel")
        ->required()
        ->check(Ipv4Text())
        ->type_name("A.B.C.D");
    sub->add_option("--kind", p.kind,
                    "tx or rx, for every address; without it one one-second scan learns each "
                    "device's kind (it also asks each address directly, so a device behind a "
                    "router answers too)")
        ->check(CLI::IsMember({"tx", "rx"}));
    sub->add_option("--parallel", p.parallel,
                    "read at most N devices at once (default 16, at most 64); a device that "
                    "does not answer costs about 10 s, to its own reading only")
        ->check(CLI::Range(1, kMaxParallel))
        ->type_name("N");
}

// The addresses as parsed, or a refusal when one is given twice.
std::optional<std::vector<Ipv4>> ReadAddresses(const std::vector<std::string>& texts) {
    std::vector<Ipv4> ips;
    for (const auto& text : texts) {
        const Ipv4 ip = *ParseIpv4(text);
        if (std::find(ips.begin(), ips.end(), ip) != ips.end()) {
            Complain(text + " is given twice", kExitUsage);
            return std::nullopt;
        }
        ips.push_back(ip);
    }
    return ips;
}

void AddHiddenOptions(CLI::App& app, Parsed& p) {
    // For tests on loopback ports; not part of the documented interface.
    app.add_option("--tcp-port", p.global.tcpPort)->group("")->check(CLI::Range(0, 65535));
    app.add_option("--udp-port", p.global.udpPort)->group("")->check(CLI::Range(0, 65535));
    app.add_option("--device-tcp-port", p.global.deviceTcpPort)
        ->group("")
        ->check(CLI::Range(1, 65535));
    app.add_option("--device-udp-port", p.global.deviceUdpPort)
        ->group("")
        ->check(CLI::Range(1, 65535));
    app.add_option("--bind", p.bind)->group("")->check(Ipv4Text());
    app.add_option("--scan-destination", p.scanDestination)->group("")->check(Ipv4Text());
    app.add_option("--system-ip", p.systemIp)->group("")->check(Ipv4Text());
    app.add_option("--speed-up", p.global.speedUp)->group("")->check(CLI::Range(1.0, 10000.0));
    app.add_option("--receive-wait-ms", p.global.receiveWaitMs)
        ->group("")
        ->check(CLI::Range(10, 10000));
}

int Run(int argc, char** argv) {
    CLI::App app(kDescription, "kora-ctl");
    app.footer(kFooter);
    app.require_subcommand(1);
    app.fallthrough();
    Parsed p;
    app.add_flag("-v,--verbose", p.global.verbose,
                 "write the link's diagnostic lines to standard error");
    AddHiddenOptions(app, p);

    auto* scan = app.add_subcommand(
        "scan", "find the devices on every local network (and in the ranges of --target)");
    scan->add_option("--seconds", p.seconds,
                     "scan time in seconds (default 5; 0 means 1); a scan lasts at least "
                     "2 x S + 1 seconds")
        ->check(CLI::Range(0, 2147483647))
        ->type_name("S");
    scan->add_flag("--json", p.json, "print one JSON array of the devices found");
    scan->add_option("--target", p.scanTargets,
                     "also ask every host of this address or range directly, each scan "
                     "cycle (repeatable; a /16 at most): finds devices behind a router")
        ->type_name("A.B.C.D[/N]");
    scan->add_flag("--no-broadcast", p.noBroadcast,
                   "query only the --target ranges, not the local networks");
    scan->footer(
        "Prints the transmitters, then the receivers, sorted as KORA Control Center lists "
        "them.\nJSON: [{\"kind\":\"tx\"|\"rx\",\"deviceName\",\"deviceIp\",\"infoWord1\","
        "\"infoWord2\",\"infoBytes\"}...]\n"
        "A scan broadcasts its query on every IPv4 address of every interface. --target "
        "queries go out\nby unicast, 2000 a second at most, so a /24 adds about 0.1 s to each "
        "cycle and a /16 about 33 s.");

    auto* info = app.add_subcommand("info", "read all settings of one or more devices");
    AddReadTargets(info, p);
    info->add_flag("--json", p.json,
                   "print one JSON object (an array of them for several addresses); a value "
                   "that could not be read is null");
    info->footer(
        "A value that could not be read is named on standard error; exit status 1.\n"
        "Several addresses: one block per device, headed by its address, in the order given;\n"
        "with --json one JSON array in that order, each object beginning with \"address\"; "
        "a device\nthat failed has an \"error\" saying why. Exit status 1 if any device "
        "failed.");

    auto* status = app.add_subcommand(
        "status", "read link, video lock and HDCP state (and a receiver's transmitter)");
    AddReadTargets(status, p);
    status->add_flag("--json", p.json, "print one JSON object per reading");
    status->add_flag("--watch", p.watch, "read again once a second until Ctrl-C");
    status->footer(
        "Several addresses: one line per device, beginning with its address, in the order "
        "given\n(JSON: {\"address\",...}; a device that failed: {\"address\",\"error\"}); "
        "exit status 1 if any\nfailed. With --watch every round prints one line per device "
        "in that order, once all\nare read (a device that does not answer holds its round up "
        "by about 10 s), then waits 1 s.");

    auto* set = app.add_subcommand(
        "set", "change settings: only those that differ from the device's are written");
    set->add_option("SETTINGS", p.assignments,
                    "the devices' addresses (or a selection), then one KEY=VALUE for each "
                    "setting to change")
        ->type_name("[IP...] KEY=VALUE...")
        ->required();
    set->add_option("--kind", p.kind,
                    "tx or rx; with addresses alone, the kind of each (without it a one-second "
                    "scan learns it); with other filters, only devices of that kind")
        ->check(CLI::IsMember({"tx", "rx"}));
    AddSelection(set, p, false);
    AddSiteScan(set, p);
    AddChangeFlags(set, p.yes, p.dryRun);
    set->footer(SetKeysHelp() +
                "ipAddress, netmask and gateway go out together in one command; the ones not "
                "given\nkeep the device's values. Rows are written in the setup page's order; "
                "the first\nfailed write ends the update (exit status 1, naming the row). An "
                "unknown key or a\nvalue out of range is refused before anything is sent "
                "(exit status 2).\n" +
                kSelectionFooter);

    auto* reboot = app.add_subcommand("reboot", "restart devices (command 240)");
    AddBulkTargets(reboot, p);
    reboot->add_flag("--wait", p.wait, "then wait, at most 120 s, until it reports its link up");
    reboot->footer(kSelectionFooter);
    auto* reset = app.add_subcommand(
        "factory-reset", "restore devices' factory settings; each keeps its address (command 35)");
    AddBulkTargets(reset, p);
    reset->add_flag("--wait", p.wait, "then wait, at most 120 s, until it reports its link up");
    reset->footer(kSelectionFooter);
    UpgradeOptions upgradeOptions;
    auto* upgrade = AddUpgradeCommand(app, upgradeOptions);
    // A rollout's devices may be a selection of the devices of --kind found by a scan.
    AddSelection(upgrade, p, false);
    upgrade
        ->add_option("--target", p.scanTargets,
                     "with a selection: also ask every host of this address or range directly "
                     "(repeatable; a /16 at most)")
        ->type_name("A.B.C.D[/N]");
    upgrade->add_option("--seconds", p.fleetSeconds, "with a selection: scan time in seconds")
        ->check(CLI::Range(0, 3600))
        ->type_name("S");

    auto* list = app.add_subcommand(
        "list", "scan, then read every device's identity, settings and status: one row each");
    AddSiteScan(list, p);
    auto* listJson = list->add_flag("--json", p.json, "print one JSON array of the devices");
    list->add_flag("--csv", p.csv, "print comma-separated values with a header line")
        ->excludes(listJson);
    list->add_flag("--watch", p.watch,
                   "then poll every device's status once a second and print one line per change "
                   "(with --json one object per line) until Ctrl-C");
    list->footer(
        "Columns: kind, name, address, MAC, DHCP, group ID, firmware version(s), the "
        "transmitter a receiver\nfollows (its address and name), link, video lock, HDCP, and "
        "why a device could not be read.\nA device whose read failed is read once more after the "
        "others; its row says so (--json: \"retried\").\nEvents: online, offline (after three "
        "missed polls), "
        "link, video lock, hdcp, followed transmitter.\nExit status 1 (without --watch) when "
        "a device could not be read whole; the summary counts them.");

    const auto addOnly = [&p](CLI::App* sub) {
        sub->add_option("IP", p.ips, "only these addresses")
            ->check(Ipv4Text())
            ->type_name("A.B.C.D");
    };
    auto* backup = app.add_subcommand(
        "backup", "save the settings of every device found (or of a selection) to a site file");
    addOnly(backup);
    AddSelection(backup, p, true);
    AddSiteScan(backup, p);
    backup->add_option("-o,--output", p.output, "the site file to write (replaced whole)")
        ->required()
        ->type_name("FILE");

    const auto addSiteFile = [&p](CLI::App* sub) {
        sub->add_option("FILE", p.siteFile, "a site file written by backup")
            ->required()
            ->type_name("FILE");
    };
    auto* plan =
        app.add_subcommand("plan", "compare a site file with the devices: what apply changes");
    addSiteFile(plan);
    addOnly(plan);
    AddSelection(plan, p, true);
    AddSiteScan(plan, p);
    plan->add_option("-o,--output", p.planOutput,
                     "also save the plan to this file (replaced whole), for 'apply PLAN'")
        ->type_name("PLAN");
    plan->footer(
        "Prints per device (matched by MAC address) each row apply would write as KEY: device "
        "value -> file value,\nin write order, the restart an address change needs, the "
        "devices of the file not found, the\ndevices found that the file does not hold, and "
        "every problem a check finds (two devices on one\naddress, a bad netmask or a gateway "
        "outside the subnet, a new address already answering, a\ndevice of another kind). "
        "Nothing is written to any device.\nExit status: 0 nothing differs, 3 apply would make "
        "the changes shown, 4 a check would refuse\nthe apply, 1 a device could not be read, 2 "
        "a bad file.");

    auto* apply = app.add_subcommand(
        "apply",
        "write a site file's settings where they differ from the devices', or apply a saved plan");
    apply->add_option("FILE", p.siteFile, "a site file written by backup, or a plan by plan -o")
        ->required()
        ->type_name("FILE");
    addOnly(apply);
    AddSelection(apply, p, true);
    AddSiteScan(apply, p);
    AddChangeFlags(apply, p.yes, p.dryRun);
    apply->add_flag("--partial", p.partial,
                    "with a saved plan: when some devices no longer read as planned, write the "
                    "others");
    apply
        ->add_option("--max-age", p.maxAge,
                     "with a saved plan: refuse it when older than this (default 24h; e.g. "
                     "90m, 3600s, or seconds)")
        ->type_name("AGE");
    apply->footer(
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

    auto* restore = app.add_subcommand(
        "restore", "put one saved device's settings (all but its MAC address) onto a replacement");
    addSiteFile(restore);
    restore->add_option("--mac", p.mac, "the saved device, by its MAC address")
        ->required()
        ->check(MacText());
    restore->add_option("--to", p.restoreTo, "the replacement unit's address")
        ->required()
        ->check(Ipv4Text())
        ->type_name("A.B.C.D");
    AddSiteScan(restore, p);
    AddChangeFlags(restore, p.yes, p.dryRun);
    restore->footer(
        "The unit's settings that differ are printed first, as apply prints them, then "
        "written with apply's\nchecks.\n" +
        std::string(kConfirmFooter));

    MonitorOptions monitorOptions;
    auto* monitor = AddMonitorCommand(app, monitorOptions);
    ServeOptions serveOptions;
    auto* serve = AddServeCommand(app, serveOptions);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string help = "kora-ctl --help";
        const auto extra = app.remaining();
        if (app.get_subcommands().empty() && !extra.empty()) {
            return Complain("unknown subcommand '" + extra.front() + "' (see " + help + ")",
                            kExitUsage);
        }
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->parsed()) {
                help = "kora-ctl " + sub->get_name() + " --help";
            }
        }
        return Complain(std::string(e.what()) + " (see " + help + ")", kExitUsage);
    }

    std::optional<SetRequest> request;
    if (set->parsed()) {
        // Leading addresses, then the settings.
        size_t first = 0;
        for (; first < p.assignments.size() && ParseIpv4(p.assignments[first]); ++first) {
            p.ips.push_back(p.assignments[first]);
        }
        p.assignments.erase(p.assignments.begin(),
                            p.assignments.begin() + static_cast<std::ptrdiff_t>(first));
        if (p.assignments.empty()) {
            return Complain("SETTINGS: no KEY=VALUE given (see kora-ctl set --help)", kExitUsage);
        }
        std::string error;
        request = ParseSetRequest(p.assignments, &error);
        if (!request) {
            return Complain(error, kExitUsage);
        }
    }
    if (upgrade->parsed()) {
        if (const std::string problem = UpgradeOptionsProblem(upgradeOptions); !problem.empty()) {
            return Complain(problem, kExitUsage);
        }
    }
    if (monitor->parsed()) {
        if (const std::string problem = MonitorOptionsProblem(monitorOptions); !problem.empty()) {
            return Complain(problem, kExitUsage);
        }
    }
    if (serve->parsed()) {
        if (const std::string problem = ServeOptionsProblem(serveOptions); !problem.empty()) {
            return Complain(problem, kExitUsage);
        }
        if (WantsAddToken(serveOptions)) {
            return RunAddToken(serveOptions);
        }
    }
    p.global.bindAddress = p.bind.empty() ? std::nullopt : ParseIpv4(p.bind);
    p.global.scanDestination =
        p.scanDestination.empty() ? std::nullopt : ParseIpv4(p.scanDestination);
    p.global.systemIp = p.systemIp.empty() ? std::nullopt : ParseIpv4(p.systemIp);
    Target target;
    if (!p.ip.empty()) {
        target.ip = *ParseIpv4(p.ip);
    }
    target.kind = p.kind;
    target.json = p.json;
    ReadTargets reads{{}, p.kind, p.json, p.parallel};
    if (const auto ips = ReadAddresses(p.ips)) {
        reads.ips = *ips;
    } else {
        return kExitUsage;
    }
    ScanRequest scanRequest{p.seconds, p.json, {}};
    scanRequest.reach.broadcast = !p.noBroadcast;
    for (const auto& text : p.scanTargets) {
        std::string error;
        const auto parsed = ParseScanTarget(text, &error);
        if (!parsed) {
            return Complain(error, kExitUsage);
        }
        scanRequest.reach.targets.push_back(*parsed);
    }
    // The site-wide subcommands and the selections.
    FleetRequest fleetRequest;
    {
        std::string problem;
        const auto selection = fleet::ParseSelection({.addresses = p.ips,
                                                      .all = p.all,
                                                      .kind = p.kind,
                                                      .nameGlob = p.nameGlob,
                                                      .group = p.groupId,
                                                      .mac = p.mac},
                                                     &problem);
        if (!selection) {
            return Complain(problem, kExitUsage);
        }
        fleetRequest.selection = *selection;
    }
    fleetRequest.kindGiven = p.kind;
    fleetRequest.reach = scanRequest.reach;
    fleetRequest.scanMs = p.fleetSeconds * 1000;
    fleetRequest.parallel = p.parallel;
    fleetRequest.json = p.json;
    fleetRequest.csv = p.csv;
    fleetRequest.watch = p.watch;
    for (const CLI::App* sub : app.get_subcommands()) {
        fleetRequest.command = sub->get_name();
    }
    fleetRequest.yes = p.yes;
    fleetRequest.dryRun = p.dryRun;
    fleetRequest.wait = p.wait;
    fleetRequest.output = p.output;
    const bool bulk = set->parsed() || reboot->parsed() || reset->parsed();
    const bool filters = p.all || !p.nameGlob.empty() || !p.groupId.empty() || !p.mac.empty();
    // One address and nothing else: the single-device commands as they have always been.
    const bool singleDevice = bulk && reads.ips.size() == 1 && !filters && !p.dryRun;
    if (upgrade->parsed() && upgradeOptions.ips.empty() && !filters) {
        return Complain("give the devices: addresses, or --all, --name, --group, --mac",
                        kExitUsage);
    }
    if (upgrade->parsed() && BothKinds(upgradeOptions) && !filters) {
        return Complain(
            "without --kind the devices come from a selection (--all, --name, --group, --mac), "
            "each with its kind's file",
            kExitUsage);
    }
    if (bulk && !fleetRequest.selection.Given()) {
        return Complain("give the devices: addresses, or --all, --kind, --name, --group, --mac",
                        kExitUsage);
    }
    if (bulk && reads.ips.empty() && !filters && !p.kind.empty()) {
        // --kind alone selects every device of that kind.
        fleetRequest.selection.all = true;
    }
    if (backup->parsed()) {
        if (const auto problem = fleet::OutputFileProblem(p.output, {}); !problem.empty()) {
            return Complain(problem, kExitUsage);
        }
    }
    std::optional<fleet::SiteFile> site;
    std::optional<fleet::PlanData> savedPlan;
    if (plan->parsed() || apply->parsed() || restore->parsed()) {
        std::string text;
        std::string error;
        if (!fleet::ReadWholeFile(p.siteFile, text, &error, fleet::kMaxSiteFileBytes)) {
            return Complain(error, kExitUsage);
        }
        // A plan file and a site file are told apart by their format name.
        if (fleet::FileFormatName(text) == fleet::kPlanFormat) {
            if (!apply->parsed()) {
                return Complain(p.siteFile +
                                    " is a plan file: give the site file (a plan is "
                                    "applied with 'kora-ctl apply PLAN')",
                                kExitUsage);
            }
            savedPlan = fleet::ParsePlanFile(text, &error);
            if (!savedPlan) {
                return Complain(p.siteFile + ": " + Printable(error) + "; nothing was sent",
                                kExitUsage);
            }
            if (fleetRequest.selection.Given()) {
                return Complain("a saved plan is applied whole: it takes no selection", kExitUsage);
            }
        } else {
            site = fleet::ParseSiteFile(text, &error);
            if (!site) {
                return Complain(p.siteFile + ": " + error, kExitUsage);
            }
        }
    }
    if (plan->parsed() && !p.planOutput.empty()) {
        if (const auto problem = fleet::OutputFileProblem(p.planOutput, {p.siteFile});
            !problem.empty()) {
            return Complain(problem, kExitUsage);
        }
    }
    fleetRequest.planOutput = p.planOutput;
    fleetRequest.partial = p.partial;
    if (const auto age = fleet::ParseAge(p.maxAge)) {
        fleetRequest.maxAge = *age;
    } else {
        return Complain("--max-age: '" + Printable(p.maxAge) +
                            "' is not an age like 90m, 24h, 3600s or a number of seconds",
                        kExitUsage);
    }
    if (restore->parsed()) {
        fleetRequest.restoreMac = *fleet::ParseMacOption(p.mac);
        fleetRequest.restoreTo = *ParseIpv4(p.restoreTo);
        fleetRequest.selection.mac.reset();
    }
    if (p.noBroadcast && scanRequest.reach.targets.empty()) {
        return Complain("--no-broadcast needs at least one --target, or nothing is queried",
                        kExitUsage);
    }

    BlockStopSignals();
    Session session(p.global);
    if (!session.Start()) {
        return kExitFailed;
    }
    if (scan->parsed()) {
        return RunScan(session, scanRequest);
    }
    if (info->parsed()) {
        return RunInfo(session, reads);
    }
    if (status->parsed()) {
        return RunStatus(session, reads, p.watch);
    }
    if (upgrade->parsed()) {
        if (filters) {
            // Every device of the firmware's kind that the selection takes.
            fleetRequest.selection.addresses.clear();
            for (const auto& text : upgradeOptions.ips) {
                fleetRequest.selection.addresses.push_back(*ParseIpv4(text));
            }
            // Without --kind both kinds, each device with its kind's file.
            fleetRequest.selection.kind = BothKinds(upgradeOptions) ? std::nullopt
                                          : upgradeOptions.kind == "tx"
                                              ? std::optional(SetupKind::kTx)
                                              : std::optional(SetupKind::kRx);
            std::vector<SetupKind> kinds;
            const auto selected = SelectedAddresses(session, fleetRequest, &upgradeOptions.macs,
                                                    &upgradeOptions.groups, &kinds);
            if (!selected) {
                return kExitFailed;
            }
            if (selected->empty()) {
                return Complain("no device matches the selection; nothing was sent");
            }
            upgradeOptions.selection = true;
            upgradeOptions.ips.clear();
            for (const Ipv4& ip : *selected) {
                upgradeOptions.ips.push_back(FormatIpv4(ip));
            }
            for (const SetupKind kind : kinds) {
                upgradeOptions.kinds.push_back(kind == SetupKind::kTx ? "tx" : "rx");
            }
        }
        return RunUpgrade(session, upgradeOptions);
    }
    if (monitor->parsed()) {
        return RunMonitor(session, monitorOptions);
    }
    if (serve->parsed()) {
        return RunServe(session, serveOptions);
    }
    if (list->parsed()) {
        return RunList(session, fleetRequest);
    }
    if (backup->parsed()) {
        return RunBackup(session, fleetRequest);
    }
    if (plan->parsed()) {
        return RunPlan(session, fleetRequest, *site);
    }
    if (apply->parsed()) {
        return savedPlan ? RunApplyPlan(session, fleetRequest, *savedPlan)
                         : RunApply(session, fleetRequest, *site);
    }
    if (restore->parsed()) {
        return RunRestore(session, fleetRequest, *site);
    }
    if (singleDevice) {
        target.ip = reads.ips.front();
        return set->parsed() ? RunSet(session, target, *request)
                             : RunRestart(session, target, reset->parsed(), p.wait);
    }
    const fleet::BulkAction action = set->parsed()     ? fleet::BulkAction::kSet
                                     : reset->parsed() ? fleet::BulkAction::kFactoryReset
                                                       : fleet::BulkAction::kReboot;
    return RunBulkCommand(session, fleetRequest, action, request ? &*request : nullptr);
}

}  // namespace
}  // namespace kora::ctl

int main(int argc, char** argv) {
    kora::RaiseOpenFileLimit();
    return kora::ctl::Run(argc, argv);
}
