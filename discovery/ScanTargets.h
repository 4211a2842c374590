#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/CommandSet.h"

namespace kora {

// The largest range a scan target may name: a /16 (65,534 hosts per scan cycle).
inline constexpr int kWidestScanPrefix = 16;
// Unicast queries per second a scan sends to its targets unless told otherwise.
inline constexpr int kDefaultScanQueryRate = 2000;

// An address or a CIDR range beyond the local segments (a routed subnet, another VLAN) that a
// scan also queries by unicast, host by host.
struct ScanTarget {
    uint32_t first = 0;  // first and last host address, host byte order, inclusive
    uint32_t last = 0;
    std::string text;  // as given, for messages

    uint64_t HostCount() const { return uint64_t{last} - first + 1; }
    Ipv4 Host(uint64_t index) const;
};

// "A.B.C.D" (one host) or "A.B.C.D/N" with N from 16 to 32. A range's hosts leave out its
// network and broadcast addresses (a /31 and a /32 keep all of theirs). Anything else, and a
// range wider than a /16, fails with a readable sentence in `error`.
std::optional<ScanTarget> ParseScanTarget(std::string_view text, std::string* error = nullptr);

// What a scan queries besides its broadcasts.
struct ScanOptions {
    // Broadcast on every local network (off: only the targets are queried).
    bool broadcast = true;
    std::vector<ScanTarget> targets;
    // Bound on the unicast queries sent per second, over all targets.
    int queriesPerSecond = kDefaultScanQueryRate;
};

}  // namespace kora
