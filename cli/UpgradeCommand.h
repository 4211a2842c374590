#pragma once

#include <string>
#include <vector>

#include "cli/Session.h"

namespace CLI {
class App;
}

// kora-ctl upgrade: loads a firmware file into one device or several, one after another.
namespace kora::ctl {

struct UpgradeOptions {
    std::vector<std::string> ips;
    std::string kind;  // "tx" or "rx"
    std::string type;  // transmitters: "tx" (transmitter firmware) or "encoder"
    std::string file;
    int timeoutSeconds = 900;  // bound on the wait for the device's final state
};

// Adds the subcommand to `app`; what it parses lands in `options`.
CLI::App* AddUpgradeCommand(CLI::App& app, UpgradeOptions& options);
// What the parser cannot check alone (--type against --kind): a sentence, empty when fine.
std::string UpgradeOptionsProblem(const UpgradeOptions& options);
// Reads the file whole, then upgrades each device in turn. 0 only when every device
// reported success.
int RunUpgrade(Session& session, const UpgradeOptions& options);

}  // namespace kora::ctl
