#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/Ctl.h"
#include "common/Clock.h"
#include "common/StopSignal.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/ScanTargets.h"
#include "link/Device.h"
#include "link/Link.h"
#include "link/LinkError.h"

namespace kora::ctl {

// One device as a subcommand talks to it, with a stop signal of its own. That stop fires on
// Ctrl-C (it is a child of the session's) and, when the session was asked to give the device
// up, once its first command has failed before any succeeded: a device that does not answer is
// not asked a dozen more times, while the other devices of the run go on.
class SessionDevice {
public:
    SessionDevice(Link& link, const Ipv4& ip, uint8_t kind, bool giveUpWhenSilent,
                  const StopSignal& sessionStop);
    SessionDevice(const SessionDevice&) = delete;
    SessionDevice& operator=(const SessionDevice&) = delete;

    Device& device() { return device_; }
    Device& commands() { return device_; }
    const StopSignal& stop() const { return stop_; }
    const Ipv4& ip() const { return device_.ip(); }
    bool IsTx() const { return device_.IsTx(); }
    // True once the device has answered at least one command.
    bool Answered() const { return answered_.load(); }
    // Why the first and the last failed command failed (kNone while none has).
    LinkError FirstFailure() const { return firstFailure_.load(); }
    LinkError LastFailure() const { return lastFailure_.load(); }

private:
    StopSignal stop_;
    Device device_;
    std::atomic<bool> answered_{false};
    std::atomic<LinkError> firstFailure_{LinkError::kNone};
    std::atomic<LinkError> lastFailure_{LinkError::kNone};
};

// The kind of one addressed device as a scan (or --kind) gave it, or why it has none.
struct ResolvedKind {
    std::optional<uint8_t> kind;  // kKindTx or kKindRx
    std::string reason;           // without a kind: why, not naming the address
    std::string message;          // the same as one line that names the address
};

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
    const Clock& clock() const { return clock_; }
    const StopSignal& stop() const { return stop_; }
    bool Interrupted() const { return interrupted_.load(); }

    // Runs a scan with scope All into `db` for `durationMs`; `options` adds unicast targets
    // or leaves the broadcasts out.
    void Scan(DeviceInfoDb& db, int durationMs, const ScanOptions& options = {});
    // The device's kind (kKindTx / kKindRx): from `kind` when given, else learnt from a
    // one-second scan. Nothing when it cannot be learnt (the reason is on standard error).
    std::optional<uint8_t> ResolveKind(const Ipv4& ip, const std::string& kind);
    // The same for several devices at once, with one scan that also queries each address by
    // unicast (so that a device behind a router answers too). One entry per address, in
    // order; nothing when the scan was interrupted ("interrupted" is on standard error).
    std::optional<std::vector<ResolvedKind>> ResolveKinds(const std::vector<Ipv4>& ips,
                                                          const std::string& kind);
    // The device as the subcommands talk to it (see SessionDevice). Safe from any thread.
    std::unique_ptr<SessionDevice> Device(const Ipv4& ip, uint8_t kind,
                                          bool giveUpWhenSilent = true);

private:
    void WatchSignals();

    GlobalOptions options_;
    Clock clock_;
    std::unique_ptr<Link> link_;
    StopSignal stop_;
    StopSignal finished_;
    std::atomic<bool> interrupted_{false};
    int signalFd_ = -1;
    std::thread watcher_;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later, so that
// only the session's watcher takes them.
void BlockStopSignals();

}  // namespace kora::ctl
