#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/FleetCommands.h"
#include "cli/MonitorCommand.h"
#include "cli/ServeCommand.h"
#include "cli/UpgradeCommand.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

// kora-ctl's command line: what the parser fills in, what is made of it for the subcommand
// chosen, and the table of subcommands (one file each in cli/commands/).
namespace kora::ctl {

// The options as parsed; the subcommands share the ones they have in common.
struct Parsed {
    GlobalOptions global;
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
    std::string group;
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

struct CommandLine {
    Parsed p;
    UpgradeOptions upgrade;
    MonitorOptions monitor;
    ServeOptions serve;
    // Made of `p` once it is parsed (ReadSharedOptions), then by the subcommand's checks.
    std::optional<SetRequest> request;
    Target target;
    ReadTargets reads;
    ScanRequest scan;
    FleetRequest fleet;
    bool filters = false;  // --all, --name, --group or --mac given
    std::optional<fleet::SiteFile> site;
    std::optional<fleet::PlanData> savedPlan;
};

// One subcommand: its name, the options it adds, what it checks before and after the options
// all subcommands share are read (each an exit status when it refuses, or ends the program
// without a session), and its run.
struct Command {
    const char* name;
    CLI::App* (*add)(CLI::App& app, const char* name, CommandLine& line);
    std::optional<int> (*early)(CommandLine& line);  // may be null
    std::optional<int> (*late)(CommandLine& line);   // may be null
    int (*run)(Session& session, CommandLine& line);
};

// In the order kora-ctl --help lists them.
extern const Command kScanCommand;
extern const Command kInfoCommand;
extern const Command kStatusCommand;
extern const Command kSetCommand;
extern const Command kRebootCommand;
extern const Command kFactoryResetCommand;
extern const Command kUpgradeCommand;
extern const Command kListCommand;
extern const Command kBackupCommand;
extern const Command kPlanCommand;
extern const Command kApplyCommand;
extern const Command kRestoreCommand;
extern const Command kMonitorCommand;
extern const Command kServeCommand;

// The options every subcommand shares, made into `line`'s requests for the subcommand
// `command`; an exit status when one is refused.
std::optional<int> ReadSharedOptions(CommandLine& line, const std::string& command);

// A usage refusal (exit status 2) when `problem` says one; nothing when it is empty.
std::optional<int> Refuse(const std::string& problem);

// Validators and option groups that several subcommands add.
CLI::Validator Ipv4Text();
CLI::Validator MacText();
// The scan that finds the devices of a site-wide subcommand: its time and its --target ranges.
void AddSiteScan(CLI::App* sub, Parsed& p);
// The filters of a selection; `withKind` adds --kind (reboot, factory-reset and set have it
// already).
void AddSelection(CLI::App* sub, Parsed& p, bool withKind);
// Adds one or more device addresses, --kind and --parallel to a subcommand that reads.
void AddReadTargets(CLI::App* sub, Parsed& p);
// The IP arguments of the site-wide subcommands: only these addresses.
void AddOnly(CLI::App* sub, Parsed& p);
// The FILE argument of plan and restore: a site file written by backup.
void AddSiteFile(CLI::App* sub, Parsed& p);
// Reads the site file (or, for apply, a saved plan) of plan, apply and restore into `line`.
std::optional<int> ReadSiteFile(CommandLine& line, bool planAllowed);
// The set, reboot and factory-reset footer about selections.
extern const std::string kSelectionFooter;

// set, reboot and factory-reset: the devices are given, and --kind alone takes every device of
// that kind.
std::optional<int> CheckChangeTargets(CommandLine& line);
// set, reboot and factory-reset: one address and nothing else as they have always been, else
// a bulk command over the selection.
int RunChange(Session& session, CommandLine& line, fleet::BulkAction action);

}  // namespace kora::ctl
