/*
 * Joins one run's global options into a link, a clock and a stop signal, and runs scans and device
 * handles over that link. A watcher thread, started by the constructor, waits on a signalfd and
 * turns SIGINT or SIGTERM into the stop signal that scans and handles are given, plus a stop
 * request to the link. BlockStopSignals has to run before a Session is built, and Start before
 * anything is exchanged. The destructor ends the watcher before it closes the link.
 */
#include "cli/Session.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "config/SetupFormat.h"
#include "discovery/Scan.h"
#include "fleet/OneDevice.h"
#include "link/FrameCodec.h"

namespace kora::ctl {

namespace {

// One set serves both the thread mask and the signalfd. A signal in the signalfd's set that is not
// blocked would still take its default action and end the process.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

LinkEndpoints EndpointsFrom(const GlobalOptions& o) {
    LinkEndpoints e;
    e.hostTcpPort = static_cast<uint16_t>(o.tcpPort);
    e.hostUdpPort = static_cast<uint16_t>(o.udpPort);
    e.deviceTcpPort = static_cast<uint16_t>(o.deviceTcpPort);
    e.deviceUdpPort = static_cast<uint16_t>(o.deviceUdpPort);
    // Without a bind address the default of LinkEndpoints stays in place.
    if (o.bindAddress) {
        e.bindAddress = *o.bindAddress;
    }
    e.scanDestination = o.scanDestination;
    e.fixedSystemIp = o.systemIp;
    e.receiveWait = std::chrono::milliseconds(o.receiveWaitMs);
    return e;
}

}  // namespace

void BlockStopSignals() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer that closes early must not end the program.
    signal(SIGPIPE, SIG_IGN);
}

Session::Session(const GlobalOptions& options)
    : options_(options),
      clock_(options.speedUp),
      link_(std::make_unique<Link>(EndpointsFrom(options),
                                   options.verbose ? StderrSink() : NullSink(), clock_)) {
    sigset_t set = StopSignals();
    // On failure this is -1, and the watcher then waits for finished_ alone.
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    watcher_ = std::thread([this] { WatchSignals(); });
}

Session::~Session() {
    // Stop wakes the watcher's endless poll through finished_. The join comes before the close, so
    // the watcher cannot poll or read a descriptor number that is already closed.
    finished_.Stop();
    watcher_.join();
    if (signalFd_ >= 0) {
        close(signalFd_);
    }
    link_->NetworkClose();
}

void Session::WatchSignals() {
    pollfd fds[2] = {{finished_.Fd(), POLLIN, 0}, {signalFd_, POLLIN, 0}};
    const nfds_t count = signalFd_ >= 0 ? 2 : 1;
    // A signal does not end the loop; only the destructor does, so a second Ctrl-C is read and
    // handled the same way.
    while (!finished_.Stopped()) {
        if (poll(fds, count, -1) < 0) {
            continue;  // EINTR
        }
        if (count == 2 && (fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info;
            if (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                // Set before the stop fires, so that code woken by the stop already sees
                // Interrupted() as true.
                interrupted_ = true;
                // Every device's stop is a child of this one and fires with it.
                stop_.Stop();
                link_->RequestStop();
            }
        }
    }
}

bool Session::Start() {
    link_->NetworkInit();
    link_->InitFrameParsers(kDefaultStaleLimit);
    const auto problems = link_->StartupProblems();
    for (const auto& problem : problems) {
        Complain(problem);
    }
    if (options_.verbose) {
        Ipv4 systemIp{};
        link_->GetSystemIp(systemIp);
        std::cerr << "kora-ctl: system IP " << FormatIpv4(systemIp) << '\n';
    }
    return problems.empty();
}

void Session::Scan(DeviceInfoDb& db, int durationMs, const ScanOptions& options) {
    ScanDevices(*link_, db, ScanScope::All, durationMs, &stop_, options);
}

std::optional<uint8_t> Session::ResolveKind(const Ipv4& ip, const std::string& kind) {
    const auto resolved = ResolveKinds({ip}, kind);
    if (!resolved) {
        return std::nullopt;
    }
    // One address was passed, so there is exactly one entry.
    const ResolvedKind& only = resolved->front();
    if (!only.kind) {
        Complain(only.message);
    }
    return only.kind;
}

std::optional<std::vector<ResolvedKind>> Session::ResolveKinds(const std::vector<Ipv4>& ips,
                                                               const std::string& kind) {
    // A given kind is taken at its word for every address, with no scan: two addresses and "rx"
    // give two kKindRx entries even if neither device is there. Any other text leads to the scan.
    if (kind == "tx" || kind == "rx") {
        const uint8_t given = kind == "tx" ? kKindTx : kKindRx;
        return std::vector<ResolvedKind>(ips.size(), ResolvedKind{given, {}, {}});
    }
    const std::vector<fleet::ScannedAs> found = fleet::ScanAddresses(*link_, ips, 1000, stop_);
    if (Interrupted()) {
        Complain("interrupted");
        return std::nullopt;
    }
    std::vector<ResolvedKind> kinds;
    for (size_t i = 0; i < ips.size(); ++i) {
        // The scan results are matched to the addresses by index, so both lists must keep the same
        // order.
        const Ipv4& ip = ips[i];
        const bool isTx = found[i].tx;
        const bool isRx = found[i].rx;
        const std::string address = FormatIpv4(ip);
        ResolvedKind resolved;
        if (isTx && isRx) {
            resolved.reason =
                "answered the scan as a transmitter and as a receiver; "
                "give --kind tx or --kind rx";
            resolved.message = address + " " + resolved.reason;
        } else if (!isTx && !isRx) {
            const std::string advice =
                " answered a one-second scan; check the address, or give --kind tx|rx to "
                "address it without a scan";
            resolved.reason = "no device at this address" + advice;
            resolved.message = "no device at " + address + advice;
        } else {
            resolved.kind = isTx ? kKindTx : kKindRx;
        }
        kinds.push_back(std::move(resolved));
    }
    return kinds;
}

std::unique_ptr<DeviceHandle> Session::Device(const Ipv4& ip, uint8_t kind, bool giveUpWhenSilent) {
    return std::make_unique<DeviceHandle>(*link_, ip, SetupKindOf(kind), stop_,
                                          giveUpWhenSilent ? DeviceHandle::Silence::kEndExchanges
                                                           : DeviceHandle::Silence::kKeepAsking);
}

}  // namespace kora::ctl
