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
#include "link/DeviceHandle.h"
#include "link/Link.h"
#include "link/LinkError.h"

namespace kora::ctl {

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
    // The device as the subcommands talk to it: its exchanges end on Ctrl-C and, when asked
    // to give it up, once its first command has failed before any succeeded (a device that
    // does not answer is not asked a dozen more times, while the other devices of the run go
    // on). Safe from any thread.
    std::unique_ptr<DeviceHandle> Device(const Ipv4& ip, uint8_t kind,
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
