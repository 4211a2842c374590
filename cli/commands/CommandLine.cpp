#include "cli/commands/CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "cli/Confirm.h"
#include "config/SetupFormat.h"
#include "fleet/WholeFile.h"

namespace kora::ctl {

namespace {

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

}  // namespace

// A dotted IPv4 address, checked by the parser so that a bad one is a usage error.
CLI::Validator Ipv4Text() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return ParseIpv4(text) ? std::string()
                                   : "'" + text + "' is not a dotted IPv4 address (A.B.C.D)";
        },
        "", "IPv4");
}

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

void AddSelection(CLI::App* sub, Parsed& p, bool withKind) {
    sub->add_flag("--all", p.all, "every device found");
    if (withKind) {
        sub->add_option("--kind", p.kind, "only transmitters (tx) or receivers (rx)")
            ->check(CLI::IsMember({"tx", "rx"}));
    }
    sub->add_option("--name", p.nameGlob, "only devices whose name matches this pattern (* ? [])")
        ->type_name("GLOB");
    sub->add_option("--group", p.group, "only devices with this group ID")
        ->check(GroupText())
        ->type_name("N");
    sub->add_option("--mac", p.mac, "only the device with this MAC address")->check(MacText());
}

const std::string kSelectionFooter =
    "Selection: addresses, or --all, --kind, --name, --group, --mac (all that are given must "
    "hold).\nOne result line per device (the reason on failure), then a summary; exit status "
    "1 if any\ndevice failed.\n" +
    std::string(kConfirmFooter);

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

std::optional<int> Refuse(const std::string& problem) {
    if (problem.empty()) {
        return std::nullopt;
    }
    return Complain(problem, kExitUsage);
}

void AddOnly(CLI::App* sub, Parsed& p) {
    sub->add_option("IP", p.ips, "only these addresses")->check(Ipv4Text())->type_name("A.B.C.D");
}

void AddSiteFile(CLI::App* sub, Parsed& p) {
    sub->add_option("FILE", p.siteFile, "a site file written by backup")
        ->required()
        ->type_name("FILE");
}

std::optional<int> ReadSharedOptions(CommandLine& line, const std::string& command) {
    Parsed& p = line.p;
    p.global.bindAddress = p.bind.empty() ? std::nullopt : ParseIpv4(p.bind);
    p.global.scanDestination =
        p.scanDestination.empty() ? std::nullopt : ParseIpv4(p.scanDestination);
    p.global.systemIp = p.systemIp.empty() ? std::nullopt : ParseIpv4(p.systemIp);
    line.target.kind = p.kind;
    line.target.json = p.json;
    line.reads = {{}, p.kind, p.json, p.parallel};
    if (const auto ips = ReadAddresses(p.ips)) {
        line.reads.ips = *ips;
    } else {
        return kExitUsage;
    }
    line.scan = {p.seconds, p.json, {}};
    line.scan.reach.broadcast = !p.noBroadcast;
    for (const auto& text : p.scanTargets) {
        std::string error;
        const auto parsed = ParseScanTarget(text, &error);
        if (!parsed) {
            return Complain(error, kExitUsage);
        }
        line.scan.reach.targets.push_back(*parsed);
    }
    // The site-wide subcommands and the selections.
    FleetRequest& fleetRequest = line.fleet;
    {
        std::string problem;
        const auto selection = fleet::ParseSelection({.addresses = p.ips,
                                                      .all = p.all,
                                                      .kind = p.kind,
                                                      .nameGlob = p.nameGlob,
                                                      .group = p.group,
                                                      .mac = p.mac},
                                                     &problem);
        if (!selection) {
            return Complain(problem, kExitUsage);
        }
        fleetRequest.selection = *selection;
    }
    fleetRequest.kindGiven = p.kind;
    fleetRequest.reach = line.scan.reach;
    fleetRequest.scanMs = p.fleetSeconds * 1000;
    fleetRequest.parallel = p.parallel;
    fleetRequest.json = p.json;
    fleetRequest.csv = p.csv;
    fleetRequest.watch = p.watch;
    fleetRequest.command = command;
    fleetRequest.yes = p.yes;
    fleetRequest.dryRun = p.dryRun;
    fleetRequest.wait = p.wait;
    fleetRequest.output = p.output;
    fleetRequest.planOutput = p.planOutput;
    fleetRequest.partial = p.partial;
    line.filters = p.all || !p.nameGlob.empty() || !p.group.empty() || !p.mac.empty();
    return std::nullopt;
}

std::optional<int> ReadSiteFile(CommandLine& line, bool planAllowed) {
    const Parsed& p = line.p;
    std::string text;
    std::string error;
    if (!fleet::ReadWholeFile(p.siteFile, text, &error, fleet::kMaxSiteFileBytes)) {
        return Complain(error, kExitUsage);
    }
    // A plan file and a site file are told apart by their format name.
    if (fleet::FileFormatName(text) == fleet::kPlanFormat) {
        if (!planAllowed) {
            return Complain(p.siteFile +
                                " is a plan file: give the site file (a plan is "
                                "applied with 'kora-ctl apply PLAN')",
                            kExitUsage);
        }
        line.savedPlan = fleet::ParsePlanFile(text, &error);
        if (!line.savedPlan) {
            return Complain(p.siteFile + ": " + Printable(error) + "; nothing was sent",
                            kExitUsage);
        }
        if (line.fleet.selection.Given()) {
            return Complain("a saved plan is applied whole: it takes no selection", kExitUsage);
        }
    } else {
        line.site = fleet::ParseSiteFile(text, &error);
        if (!line.site) {
            return Complain(p.siteFile + ": " + error, kExitUsage);
        }
    }
    return std::nullopt;
}

std::optional<int> CheckChangeTargets(CommandLine& line) {
    if (!line.fleet.selection.Given()) {
        return Complain("give the devices: addresses, or --all, --kind, --name, --group, --mac",
                        kExitUsage);
    }
    if (line.reads.ips.empty() && !line.filters && !line.p.kind.empty()) {
        // --kind alone selects every device of that kind.
        line.fleet.selection.all = true;
    }
    return std::nullopt;
}

int RunChange(Session& session, CommandLine& line, fleet::BulkAction action) {
    // One address and nothing else: the single-device commands as they have always been.
    if (line.reads.ips.size() == 1 && !line.filters && !line.p.dryRun) {
        line.target.ip = line.reads.ips.front();
        return action == fleet::BulkAction::kSet
                   ? RunSet(session, line.target, *line.request)
                   : RunRestart(session, line.target, action == fleet::BulkAction::kFactoryReset,
                                line.p.wait);
    }
    return RunBulkCommand(session, line.fleet, action, line.request ? &*line.request : nullptr);
}

}  // namespace kora::ctl
