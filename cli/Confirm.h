#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "cli/Session.h"

namespace CLI {
class App;
}

// The one rule of every kora-ctl command that changes devices (set, reboot, factory-reset,
// apply, restore, upgrade): it shows what it will do and asks on the terminal first, -y/--yes
// skips the question and --dry-run shows what would be done and sends nothing that changes a
// device.
namespace kora::ctl {

// The paragraph that ends the help of every such command.
inline constexpr const char* kConfirmFooter =
    "Before it changes more than one device, or devices chosen by a selection, it lists what it "
    "will\ndo and asks on the terminal. --yes skips the question; without a terminal it is "
    "needed (else\nnothing is sent: exit status 2). --dry-run lists what would be done and sends "
    "nothing that\nchanges a device.";

// Adds -y,--yes and --dry-run, with the help texts every such command shares.
void AddChangeFlags(CLI::App* sub, bool& yes, bool& dryRun);

// Whether a change must be confirmed before anything is sent: it changes more than one
// device, or its devices were chosen by a selection (--all, --kind, --name, --group, --mac)
// rather than named one by one.
bool NeedsConfirmation(size_t devices, bool bySelection);

// Asks on the terminal whether `command` may go on: `show` (when given) first writes what will
// be done to standard error, then "<question> N devices? [y/N]" waits for an answer. Without a
// terminal nobody can answer: refused at once, before `show` (which may read devices), with
// --yes as the way. Ctrl-C or SIGTERM end the question ("interrupted; nothing was sent").
// Nothing when the operator said yes; else the exit status (2 refused, 1 interrupted).
std::optional<int> Confirm(const Session& session, const std::string& command,
                           const std::string& question, size_t devices,
                           const std::function<void(std::ostream&)>& show = {});

// "1 device", "3 devices".
std::string DevicesText(size_t count);

}  // namespace kora::ctl
