#pragma once

#include <cstdint>
#include <vector>

#include "cli/Session.h"
#include "cli/UpgradeCommand.h"

// kora-ctl upgrade as a rollout: several uploads at once, canary group, retries, state file
// and report, with live progress lines on a terminal.
namespace kora::ctl {

// Loads `image` into every device of `ips` as `options` say. 0 only when every device is
// done; 1 when any failed, was cancelled or did not start; 2 when the state file cannot be
// resumed (nothing is sent then).
int RunRollout(Session& session, const UpgradeOptions& options, const std::vector<Ipv4>& ips,
               std::vector<uint8_t> image);
// A rollout of both kinds: each transmitter gets `txImage`, each receiver `rxImage`.
int RunRollout(Session& session, const UpgradeOptions& options, const std::vector<Ipv4>& ips,
               std::vector<uint8_t> txImage, std::vector<uint8_t> rxImage);

}  // namespace kora::ctl
