#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cli/Ctl.h"
#include "common/Clock.h"
#include "common/StopSignal.h"
#include "config/SetupCommands.h"
#include "discovery/DeviceRegistry.h"
#include "link/DeviceCommands.h"
#include "link/Link.h"

namespace kora::ctl {

// One run of kora-ctl: the link, the clock, and a stop signal that SIGINT and SIGTERM fire.
// The constructor expects both signals to be blocked in every thread (BlockStopSignals).
class Session {
public:
    explicit Session(const GlobalOptions& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the link's sockets. False, with the reasons on standard error, when it cannot.
    bool Start();

    Link& link() { return *link_; }
    DeviceCommands& commands() { return commands_; }
    const Clock& clock() const { return clock_; }
    const StopSignal& stop() const { return stop_; }
    bool Interrupted() const { return interrupted_.load(); }

    // Runs a scan with scope All into `db` for `durationMs`.
    void Scan(DeviceInfoDb& db, int durationMs);
    // The device's kind (kKindTx / kKindRx): from `kind` when given, else learnt from a
    // one-second scan. Nothing when it cannot be learnt (the reason is on standard error).
    std::optional<uint8_t> ResolveKind(const Ipv4& ip, const std::string& kind);
    // The device as the setup logic talks to it. With `giveUpWhenSilent`, a first command
    // that fails before any has succeeded fires the session's stop: a device that does not
    // answer is given up instead of being asked a dozen more times.
    std::unique_ptr<LinkSetupCommands> Device(const Ipv4& ip, uint8_t kind,
                                              bool giveUpWhenSilent = true);
    // True when the device has answered at least one command of Device().
    bool Answered() const { return answered_.load(); }

private:
    void WatchSignals();

    GlobalOptions options_;
    Clock clock_;
    std::unique_ptr<Link> link_;
    StopSignal stop_;
    StopSignal finished_;
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> answered_{false};
    int signalFd_ = -1;
    std::thread watcher_;
    DeviceCommands commands_;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later, so that
// only the session's watcher takes them.
void BlockStopSignals();

}  // namespace kora::ctl
