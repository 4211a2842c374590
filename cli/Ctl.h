#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/TerminalText.h"
#include "discovery/ScanTargets.h"
#include "link/CommandSet.h"

// Shared pieces of kora-ctl: options as parsed, exit statuses, messages.
namespace kora::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the device or the link failed
inline constexpr int kExitUsage = 2;   // the command line was refused; nothing was sent

// Options of the program itself. The hidden ones let tests run against a simulator on
// loopback ports without root; production uses the defaults.
struct GlobalOptions {
    bool verbose = false;
    int tcpPort = 9001;
    int udpPort = 9002;
    int deviceTcpPort = 9001;
    int deviceUdpPort = 9002;
    std::optional<Ipv4> bindAddress;
    std::optional<Ipv4> scanDestination;
    std::optional<Ipv4> systemIp;
    double speedUp = 1.0;
    int receiveWaitMs = 1000;
};

// The device a subcommand addresses.
struct Target {
    Ipv4 ip{};
    std::string kind;  // "tx", "rx" or empty (learnt by a scan)
    bool json = false;
};

// The most devices info and status read at once: more would only wait for the link, which
// keeps at most 64 exchanges in flight.
inline constexpr int kMaxParallel = 64;

// The devices info and status read, at most `parallel` at once.
struct ReadTargets {
    std::vector<Ipv4> ips;  // in the order given; the output keeps it
    std::string kind;       // as in Target, for every address
    bool json = false;
    int parallel = 16;
};

struct ScanRequest {
    int seconds = 5;
    bool json = false;
    ScanOptions reach;  // unicast targets, and whether to broadcast
};

// Writes "kora-ctl: <message>" to standard error, made printable; returns `status`.
int Complain(const std::string& message, int status = kExitFailed);
// Writes "kora-ctl: warning: <message>" to standard error.
void Warn(const std::string& message);

}  // namespace kora::ctl
