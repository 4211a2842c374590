#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/Session.h"
#include "fleet/Rollout.h"

namespace CLI {
class App;
}

// kora-ctl upgrade: loads a firmware file into one device or several, one after another or
// as a rollout (cli/RolloutCommand.h).
namespace kora::ctl {

struct UpgradeOptions {
    std::vector<std::string> ips;
    std::string kind;  // "tx" or "rx"
    std::string type;  // transmitters: "tx" (transmitter firmware) or "encoder"
    std::string file;
    // A rollout of both kinds (a selection without --kind): one file per kind; transmitters
    // get either their own firmware or their encoder's.
    std::string fileTx;
    std::string fileRx;
    std::string fileEncoder;
    std::string order = "as-given";  // receivers-first, transmitters-first or as-given
    std::vector<std::string> kinds;  // both kinds: per address, "tx" or "rx" (the selection's)
    int timeoutSeconds = 900;        // bound on the wait for the device's final state

    // A rollout: any of these given runs the upgrade as one (several devices at once, state
    // file, report); without them the devices are upgraded one after another as before.
    bool rollout = false;
    int parallel = 1;
    int canary = 0;
    int retries = 0;
    int deadlineSeconds = 3600;  // per device, everything included
    std::string statePath;
    bool resume = false;
    std::string reportPath;
    bool acceptSameVersion = false;  // a device that restarts on the version it had is done
    bool yes = false;                // -y: no question before the upload
    bool dryRun = false;     // show the order and the waves; send nothing that changes a device
    bool selection = false;  // the devices were chosen by a selection, not named one by one
    // Per address, the unit a selection chose (its MAC address as read); empty for addresses
    // given alone.
    std::vector<std::optional<MacAddress>> macs;
    // A rollout: at most N devices of one group ID at once; 0: no limit.
    int maxPerGroup = 0;
    int canaryPerGroup = 0;  // the first K of every group first; a failure stops that group
    std::string window;      // "HH:MM-HH:MM", local time; empty: none
    // Per address, the group ID a selection's inventory read; empty for addresses given
    // alone (then each device is read before the rollout starts).
    std::vector<std::optional<uint16_t>> groups;
};

// Per device, its group ID as the rollout counts it, and why it is not known where it is not.
struct DeviceGroups {
    std::vector<std::optional<uint16_t>> ids;
    std::vector<std::string> problems;  // empty where the ID is known
};
// The group IDs of `ips`: a selection's, else read from each device now.
DeviceGroups ReadDeviceGroups(Session& session, const UpgradeOptions& options,
                              const std::vector<Ipv4>& ips);

// Without --kind: one rollout of both kinds, each device with its kind's file.
inline bool BothKinds(const UpgradeOptions& options) {
    return options.kind.empty();
}
// --order as the fleet's rollout takes it.
fleet::RolloutOrder RolloutOrderOf(const UpgradeOptions& options);
// The kind of the device at `index`: --kind, or the selection's for a rollout of both kinds.
std::string KindOf(const UpgradeOptions& options, size_t index);
// The firmware a device of `kind` gets: its file and its --type ("tx", "encoder", or empty
// for receivers).
std::string FileFor(const UpgradeOptions& options, const std::string& kind);
std::string TypeFor(const UpgradeOptions& options, const std::string& kind);

// Adds the subcommand to `app`; what it parses lands in `options`.
CLI::App* AddUpgradeCommand(CLI::App& app, UpgradeOptions& options);
// What the parser cannot check alone (--type against --kind): a sentence, empty when fine.
std::string UpgradeOptionsProblem(const UpgradeOptions& options);
// The devices the upgrade addresses, in order: the one place where the device list is
// made. Nothing, with the reason on standard error, when it is refused (a rollout refuses an
// address given twice: two uploads to one device would interleave their pieces).
std::optional<std::vector<Ipv4>> UpgradeAddresses(Session& session, const UpgradeOptions& options);
// Before the first upload, once the devices and the file are known: with --dry-run it lists
// the devices in the order they would be upgraded, each with its wave, its name and firmware
// version as read, and ends (0); an upgrade of a selection or of several devices lists them the
// same way and asks first (cli/Confirm.h). `skipped` (by index; may be empty) marks devices a
// resumed rollout skips. Nothing when the upgrade goes on; else its exit status.
// With --max-per-group, `groups` gives each device's group for its row and its wave.
std::optional<int> UpgradeGoAhead(Session& session, const UpgradeOptions& options,
                                  const std::vector<Ipv4>& ips, size_t imageSize,
                                  const std::vector<bool>& skipped,
                                  const DeviceGroups* groups = nullptr);
// Reads the file whole, then upgrades each device in turn, or runs the rollout. 0 only when
// every device reported success.
int RunUpgrade(Session& session, const UpgradeOptions& options);
// Reads a rollout of both kinds' files: transmitters' first, receivers' second.
bool ReadBothFiles(const UpgradeOptions& options, std::vector<uint8_t>& tx,
                   std::vector<uint8_t>& rx);

// "12.3 KiB/s" or "1.2 MiB/s": `bytes` over `seconds`.
std::string RateText(double bytes, double seconds);
// An upload state for a progress line: "0 (Uploading)", "1 (Upgrading)", else the number.
std::string UploadStateName(int32_t state);

}  // namespace kora::ctl
