// kora-ctl: finds, reads and changes KORA transmitters and receivers from the command line.

#include <CLI/CLI.hpp>

#include <string>

#include "cli/commands/CommandLine.h"
#include "common/OpenFileLimit.h"

namespace kora::ctl {
namespace {

// Registers every subcommand of kCommands, parses the arguments once and runs the one subcommand
// chosen. The options write into a single CommandLine, which then passes through the command's
// early check, ReadSharedOptions and its late check, in that order. Each of these can end the
// program with an exit status, so the Session is started only for a command line that passed them
// all, and is then handed to the command's run.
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

// The subcommands, in the order the help lists them.
const Command* const kCommands[] = {
    &kScanCommand,         &kInfoCommand,    &kStatusCommand,  &kSetCommand,    &kRebootCommand,
    &kFactoryResetCommand, &kUpgradeCommand, &kListCommand,    &kBackupCommand, &kPlanCommand,
    &kApplyCommand,        &kRestoreCommand, &kMonitorCommand, &kServeCommand,
};

// The empty group name keeps an option out of the help. This host's ports may be 0, which lets the
// system pick a free one when binding; a device port is a destination and so starts at 1.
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
    // Exactly one subcommand must be given; the search for the chosen one below depends on it.
    app.require_subcommand(1);
    // Lets the program's own options follow the subcommand, as in "kora-ctl scan -v". Subcommands
    // inherit this when they are created, so it is set before they are added.
    app.fallthrough();
    // The options hold references to this object's fields, so it must stay in place until the
    // parse is over.
    CommandLine line;
    app.add_flag("-v,--verbose", line.p.global.verbose,
                 "write the link's diagnostic lines to standard error");
    AddHiddenOptions(app, line.p);
    std::vector<std::pair<const Command*, CLI::App*>> subcommands;
    for (const Command* command : kCommands) {
        subcommands.emplace_back(command, command->add(app, command->name, line));
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string help = "kora-ctl --help";
        const auto extra = app.remaining();
        // For "kora-ctl scna" no subcommand was parsed and "scna" is left over, so the message can
        // name the word.
        if (app.get_subcommands().empty() && !extra.empty()) {
            return Complain("unknown subcommand '" + extra.front() + "' (see " + help + ")",
                            kExitUsage);
        }
        // The empty filter returns all subcommands, parsed or not, hence the test. A bad value
        // after scan then points to "kora-ctl scan --help".
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->parsed()) {
                help = "kora-ctl " + sub->get_name() + " --help";
            }
        }
        return Complain(std::string(e.what()) + " (see " + help + ")", kExitUsage);
    }

    const Command* chosen = nullptr;
    for (const auto& [command, sub] : subcommands) {
        if (sub->parsed()) {
            chosen = command;
        }
    }
    // chosen cannot be null here: a parse without a subcommand has already ended in the catch
    // above.
    if (chosen->early) {
        if (const auto end = chosen->early(line)) {
            return *end;
        }
    }
    // This sits between the two checks because set's early step fills p.ips, while late checks
    // read results such as line.filters.
    if (const auto end = ReadSharedOptions(line, chosen->name)) {
        return *end;
    }
    if (chosen->late) {
        if (const auto end = chosen->late(line)) {
            return *end;
        }
    }

    // A thread inherits the signal mask of the one that starts it, so blocking has to come before
    // the session can start any.
    BlockStopSignals();
    Session session(line.p.global);
    if (!session.Start()) {
        return kExitFailed;
    }
    return chosen->run(session, line);
}

}  // namespace
}  // namespace kora::ctl

int main(int argc, char** argv) {
    // Done before anything opens sockets or files. The result is ignored: the program goes on with
    // whatever limit is in force.
    kora::RaiseOpenFileLimit();
    return kora::ctl::Run(argc, argv);
}
