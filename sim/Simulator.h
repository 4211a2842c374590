#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.h"
#include "link/CommandSet.h"
#include "sim/DeviceState.h"
#include "sim/Fault.h"

namespace kora::sim {

struct SimOptions {
    int txCount = 1;
    int rxCount = 1;
    // The number of the first transmitter and of the first receiver ("KORA-TX-001" is 1);
    // simulators side by side tell their devices apart by starting at different numbers.
    int firstNumber = 1;
    // Transmitters take the addresses from here on, receivers the ones after them; host
    // parts 0 and 255 are skipped.
    Ipv4 firstAddress{127, 0, 0, 2};
    uint16_t tcpPort = 9001;  // 0: the kernel picks (see TcpPort())
    uint16_t udpPort = 9002;  // 0: the kernel picks (see UdpPort())
    Ipv4 bindAddress{0, 0, 0, 0};
    const Clock* clock = nullptr;  // null: RealClock(); must outlive the simulator
    Clock::Millis rebootDowntime{5000};
    Clock::Millis factoryResetDowntime{8000};
    Clock::Millis upgradingTime{5000};  // how long command 39 reports 1 after the last byte
    std::string logPath;                // one JSON line per request received; empty: no file
    bool keepLog = true;                // keep the request log in memory for Log()
    std::vector<DeviceFault> faults;    // switched on at Start
    // A scan query sent to an address that no device has reaches every device, as a broadcast
    // on one segment does; off, it reaches none, as a unicast to an empty host of a routed
    // range does (a scan target of a /16 on loopback then costs what it costs on a site).
    bool strayQueriesReachAll = true;
    // When not empty, exactly these devices (a site's twin, see SiteTwin.h) in this order,
    // each on its own running address; txCount, rxCount, firstNumber and firstAddress are
    // then not used, except that a factory reset pairs groups as FactoryDevice does with
    // txCount (set it to the number of transmitters).
    std::vector<DeviceState> devices;
};

// Checks counts, addresses and faults without binding anything. False with a sentence in
// `error` for what Start would refuse before it touches the network.
bool ValidateOptions(const SimOptions& options, std::string* error);
// The device addresses the options give: transmitters first, or those of `devices`.
std::vector<Ipv4> DeviceAddresses(const SimOptions& options);

// Why a request was received but ignored (LogEntry::ignored, "ignored" in the JSON line):
// - "device down": the device is away (rebooting, factory resetting); on the scan port, a
//   query sent to one device's own address while it is away, or one that reached only
//   devices that are away;
// - "no such device": a TCP request on an address no device answers on, or a scan query to
//   one when stray queries reach no device;
// - "malformed envelope": bytes that do not start with the envelope's magic, or that end
//   (the peer closed, or the read bound passed) before the envelope and its frame do;
// - "bad frame": an envelope whose frame is bad (start byte, header or payload sum, length);
// - "not a scan query": a good frame with a code other than 254 on the scan port.
// A TCP connection closed without a byte carries no request and is not logged.
inline constexpr std::string_view kIgnoredDeviceDown = "device down";
inline constexpr std::string_view kIgnoredNoSuchDevice = "no such device";
inline constexpr std::string_view kIgnoredMalformedEnvelope = "malformed envelope";
inline constexpr std::string_view kIgnoredBadFrame = "bad frame";
inline constexpr std::string_view kIgnoredNotAScanQuery = "not a scan query";

// One request received, `device` being the address it was sent to (a scan query is one
// entry for the datagram, whoever it reached).
struct LogEntry {
    int64_t timeMs = 0;  // simulator clock, since Start
    Ipv4 device{};
    std::string proto;  // "tcp" or "udp"
    int code = 0;       // -1 when no frame could be read (malformed envelope, bad frame)
    // The frame's payload; for a malformed envelope or bad frame, the first
    // kLoggedBadBytes bytes as they came.
    std::vector<uint8_t> payload;
    Ipv4 host{};  // the envelope's reply address and port (0.0.0.0:0 when there is none)
    uint16_t port = 0;
    std::string ignored;  // empty: a device took the request; else one of the kIgnored* texts
    // A TCP request that came while an earlier one to the same device was still in progress:
    // taken, with its reply (late, split, paused) not yet all written. A host waits for each
    // reply before it sends the next request, so this is the host's fault. A request taken
    // under no-reply is never in progress: no reply will come.
    bool overlap = false;

    bool Taken() const { return ignored.empty(); }

    static constexpr size_t kLoggedBadBytes = 256;
};

// Which entries Log() and WaitForLog() look at: the requests the devices took (what a test
// of the exchanges expects), or every request received, ignored ones included.
enum class LogView : uint8_t { kTaken, kAll };

// Many simulated transmitters and receivers in one process, speaking the device side of the
// link: TCP commands on tcpPort of each device address, UDP scan queries on udpPort, replies
// sent from the device's own address. Thread-safe; callbacks run under the simulator's lock
// and must not call back into it.
class Simulator {
public:
    explicit Simulator(SimOptions options = {});
    ~Simulator();  // Stop()
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Builds the devices, binds the sockets and starts serving. False with a sentence in
    // `error` on bad options, a fault for an unknown address, or a socket that cannot be
    // bound. A simulator starts once: a second Start, or one after a failure, is refused.
    bool Start(std::string* error = nullptr);
    // Stops serving and joins every thread; pending replies are dropped. Idempotent.
    void Stop();
    bool Running() const;

    uint16_t TcpPort() const;  // bound ports (0 before Start)
    uint16_t UdpPort() const;
    const Clock& clock() const;

    // Snapshots, in creation order (transmitters first).
    std::vector<DeviceState> Devices() const;
    std::optional<DeviceState> Device(const Ipv4& address) const;
    std::vector<Ipv4> Addresses(DeviceKind kind) const;
    // Runs `fn` on the device now answering on `address`, under the lock. False when none.
    bool WithDevice(const Ipv4& address, const std::function<void(DeviceState&)>& fn);

    // Switches a fault on (replacing one of the same kind). False for an unknown device or,
    // with text, an unknown or malformed fault ("late-reply=300", see ParseFault).
    bool SetFault(const Ipv4& device, const Fault& fault);
    bool SetFault(const Ipv4& device, std::string_view text, std::string* error = nullptr);
    bool ClearFault(const Ipv4& device, FaultKind kind);
    void ClearFaults(const Ipv4& device);
    void ClearFaults();  // every device

    // The device answers `requestCode` with reply code + 1 and exactly `payload` (possibly
    // empty), without acting on the request. Code 254 replaces its scan reply's payload.
    bool SetReplyOverride(const Ipv4& device, int requestCode, std::vector<uint8_t> payload);
    void ClearReplyOverrides();

    // The request log in the order received (see LogView; kept when options.keepLog).
    std::vector<LogEntry> Log(LogView view = LogView::kTaken) const;
    void ClearLog();
    // Waits up to `wait` (real time) until the log holds at least `count` entries of `view`.
    bool WaitForLog(size_t count, std::chrono::milliseconds wait,
                    LogView view = LogView::kTaken) const;
    // Requests logged with `overlap` since Start or the last ClearLog (kept even without
    // options.keepLog).
    size_t OverlapCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kora::sim
