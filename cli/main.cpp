// kora-ctl: finds, reads and changes KORA transmitters and receivers from the command line.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/UpgradeCommand.h"
#include "config/SetupFormat.h"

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
    "  kora-ctl status 192.168.1.21 --kind rx --watch";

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
};

// Adds the device address and --kind to a subcommand.
void AddTarget(CLI::App* sub, Parsed& p) {
    sub->add_option("IP", p.ip, "the device's IPv4 address")
        ->required()
        ->check(Ipv4Text())
        ->type_name("A.B.C.D");
    sub->add_option("--kind", p.kind,
                    "tx or rx; without it a one-second scan learns the device's kind")
        ->check(CLI::IsMember({"tx", "rx"}));
}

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
    AddTarget(set, p);
    set->add_option("SETTINGS", p.assignments, "one KEY=VALUE for each setting to change")
        ->type_name("KEY=VALUE")
        ->required();
    set->footer(SetKeysHelp() +
                "ipAddress, netmask and gateway go out together in one command; the ones not "
                "given\nkeep the device's values. Rows are written in the setup page's order; "
                "the first\nfailed write ends the update (exit status 1, naming the row). An "
                "unknown key or a\nvalue out of range is refused before anything is sent "
                "(exit status 2).");

    auto* reboot = app.add_subcommand("reboot", "restart a device (command 240)");
    AddTarget(reboot, p);
    reboot->add_flag("--wait", p.wait, "then wait, at most 120 s, until it reports its link up");
    auto* reset = app.add_subcommand(
        "factory-reset", "restore a device's factory settings; it keeps its address (command 35)");
    AddTarget(reset, p);
    reset->add_flag("--wait", p.wait, "then wait, at most 120 s, until it reports its link up");
    UpgradeOptions upgradeOptions;
    auto* upgrade = AddUpgradeCommand(app, upgradeOptions);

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
    if (set->parsed()) {
        return RunSet(session, target, *request);
    }
    if (upgrade->parsed()) {
        return RunUpgrade(session, upgradeOptions);
    }
    return RunRestart(session, target, reset->parsed(), p.wait);
}

}  // namespace
}  // namespace kora::ctl

int main(int argc, char** argv) {
    return kora::ctl::Run(argc, argv);
}
