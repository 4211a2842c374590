#pragma once

#include "cli/Ctl.h"
#include "cli/Session.h"
#include "cli/SetKeys.h"

// The subcommands of kora-ctl. Each returns the program's exit status.
namespace kora::ctl {

int RunScan(Session& session, const ScanRequest& options);
int RunInfo(Session& session, const ReadTargets& targets);
// With several addresses, one line per device (each round, with `watch`), in the order given.
int RunStatus(Session& session, const ReadTargets& targets, bool watch);
int RunSet(Session& session, const Target& target, const SetRequest& request);
// Command 240 (reboot) or 35 (factory reset); with `wait`, waits for link 1 again.
int RunRestart(Session& session, const Target& target, bool factoryReset, bool wait);

}  // namespace kora::ctl
