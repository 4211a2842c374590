/*
 * Builds the simulated devices from the options, starts and stops the threads that serve them, and
 * carries the public calls that inspect or change them. Start validates, opens the log and both
 * sockets, fills the device table, and only then launches the threads, which run the loops
 * declared in SimulatorImpl.h. Device state is shared under one mutex, with an index from address
 * to position that has to be rebuilt whenever an address may have changed. The request log is
 * reached without that mutex. A separate lifecycle lock keeps Start and Stop from overlapping.
 */
#include "sim/Simulator.h"

#include <algorithm>
#include <unordered_map>

#include "sim/SimulatorImpl.h"

namespace kora::sim {

namespace {

constexpr int kReplyWorkers = 4;
constexpr int kMaxDevices = 60000;

uint32_t Key(const Ipv4& a) {
    return static_cast<uint32_t>(a[0]) << 24 | a[1] << 16 | a[2] << 8 | a[3];
}

Ipv4 FromKey(uint32_t key) {
    return {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
            static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
}

}  // namespace

// Without explicit devices, walks upward from firstAddress until the wanted count is reached. The
// list comes back short if the address range or kMaxDevices ends first, which ValidateOptions
// detects by comparing sizes.
std::vector<Ipv4> DeviceAddresses(const SimOptions& options) {
    std::vector<Ipv4> addresses;
    if (!options.devices.empty()) {
        for (const DeviceState& device : options.devices) {
            addresses.push_back(device.address());
        }
        return addresses;
    }
    // A negative count is taken as 0, since this function can be called on options that were never
    // validated.
    const int count = std::max(0, options.txCount) + std::max(0, options.rxCount);
    uint64_t key = Key(options.firstAddress);
    while (static_cast<int>(addresses.size()) < std::min(count, kMaxDevices) &&
           key < 0xFFFFFFFFull) {
        const uint8_t host = static_cast<uint8_t>(key);
        if (host != 0 && host != 255) {
            addresses.push_back(FromKey(static_cast<uint32_t>(key)));
        }
        ++key;
    }
    return addresses;
}

// Stops at the first problem found, so one sentence is reported however many there are. Start
// relies on these checks and does not repeat them.
bool ValidateOptions(const SimOptions& options, std::string* error) {
    const auto fail = [&](std::string text) {
        if (error != nullptr) {
            *error = std::move(text);
        }
        return false;
    };
    if (!options.devices.empty()) {
        if (options.devices.size() > static_cast<size_t>(kMaxDevices)) {
            return fail("at most " + std::to_string(kMaxDevices) + " devices");
        }
        std::unordered_map<uint32_t, size_t> seen;
        for (size_t i = 0; i < options.devices.size(); ++i) {
            const Ipv4& address = options.devices[i].address();
            if (address == Ipv4{}) {
                return fail("device " + std::to_string(i + 1) + " has no address");
            }
            // Requests are matched to devices by address, so a second device on the same one could
            // never be found in the index.
            if (!seen.emplace(Key(address), i).second) {
                return fail("two devices on " + FormatIpv4(address));
            }
        }
    } else if (options.txCount < 0 || options.rxCount < 0 ||
               options.txCount + options.rxCount < 1) {
        return fail("there must be at least one device, and no negative count");
    }
    if (options.devices.empty()) {
        if (options.txCount + options.rxCount > kMaxDevices) {
            return fail("at most " + std::to_string(kMaxDevices) + " devices");
        }
        // The number fills the last two bytes of the MAC address.
        if (options.firstNumber < 1 ||
            options.firstNumber - 1 + std::max(options.txCount, options.rxCount) > 0xFFFF) {
            return fail("device numbers run from 1 to 65535");
        }
    }
    const std::vector<Ipv4> addresses = DeviceAddresses(options);
    if (options.devices.empty() &&
        static_cast<int>(addresses.size()) != options.txCount + options.rxCount) {
        return fail("not enough addresses after " + FormatIpv4(options.firstAddress));
    }
    // Start looks up the device of each configured fault without a null test, and this check is
    // what makes that lookup succeed.
    for (const DeviceFault& fault : options.faults) {
        if (std::find(addresses.begin(), addresses.end(), fault.device) == addresses.end()) {
            return fail("fault " + FaultText(fault.fault) + ": no device at " +
                        FormatIpv4(fault.device));
        }
    }
    if (options.rebootDowntime.count() < 0 || options.factoryResetDowntime.count() < 0 ||
        options.upgradingTime.count() < 0) {
        return fail("downtimes and the upgrading time cannot be negative");
    }
    return true;
}

// The caller holds `mutex` and must not keep the pointer after releasing it. Null when no device
// is on the address.
DeviceState* Simulator::Impl::Find(const Ipv4& address) {
    const auto it = byAddress.find(Key(address));
    return it == byAddress.end() ? nullptr : &devices[it->second];
}

void Simulator::Impl::Reindex() {
    byAddress.clear();
    for (size_t i = 0; i < devices.size(); ++i) {
        byAddress.emplace(Key(devices[i].address()), i);  // the first device on an address wins
    }
}

Ipv4 Simulator::Impl::SourceTx(uint16_t groupId) const {
    const Clock::Millis now = clock->Now();
    for (const DeviceState& device : devices) {
        if (device.IsTx() && device.groupId == groupId && now >= device.downUntil) {
            return device.address();
        }
    }
    return {};
}

// Picks the next device, wrapping from the last to the first. A lone device has no other to borrow
// from, so its own last byte is moved by one: .2 gives .3, and .254 gives .1 to stay off 255 and
// 0.
Ipv4 Simulator::Impl::OtherAddress(size_t index) const {
    if (devices.size() > 1) {
        return devices[(index + 1) % devices.size()].address();
    }
    Ipv4 other = devices[index].address();
    other[3] = other[3] >= 254 ? 1 : static_cast<uint8_t>(other[3] + 1);
    return other;
}

// The callback reads `devices` through `this` without locking, so the context may only be used
// while the caller still holds `mutex`.
internal::DeviceContext Simulator::Impl::Context(Clock::Millis now) const {
    return {now, options.upgradingTime, [this](uint16_t group) { return SourceTx(group); }};
}

Ipv4 Simulator::Impl::ReplySource(size_t index, const internal::ReplyPlan& plan) const {
    if (!plan.wrongSource) {
        return devices[index].address();
    }
    return plan.wrongSourceAddress != Ipv4{} ? plan.wrongSourceAddress : OtherAddress(index);
}

// Times are stored relative to startTime, which Start sets before any serving thread exists.
void Simulator::Impl::Record(const Ipv4& device, const char* proto,
                             const internal::Request& request, Clock::Millis now,
                             std::string_view ignored, bool overlap) {
    log.Add({(now - startTime).count(), device, proto, request.code, request.payload, request.host,
             request.port, std::string(ignored), overlap});
}

// Takes `mutex` itself, so the caller must not already hold it. Jobs that are not tracked leave
// the count alone.
void Simulator::Impl::ReplyWritten(const internal::ReplyJob& job) {
    if (job.tracked) {
        std::lock_guard lock(mutex);
        --inProgress[job.device];
    }
}

void Simulator::Impl::RecordBadInput(const Ipv4& device, const char* proto,
                                     const std::vector<uint8_t>& bytes, internal::BadInput why) {
    LogEntry entry;
    entry.timeMs = (clock->Now() - startTime).count();
    entry.device = device;
    entry.proto = proto;
    entry.code = -1;
    // Long input is cut: of 300 bytes received, the first 256 are kept.
    entry.payload.assign(
        bytes.begin(),
        bytes.begin() + static_cast<long>(std::min(bytes.size(), LogEntry::kLoggedBadBytes)));
    internal::EnvelopeReplyAddress(bytes.data(), bytes.size(), &entry.host, &entry.port);
    entry.ignored =
        why == internal::BadInput::kFrame ? kIgnoredBadFrame : kIgnoredMalformedEnvelope;
    log.Add(std::move(entry));
}

Simulator::Simulator(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
    Stop();
}

bool Simulator::Start(std::string* error) {
    std::string problem;
    std::lock_guard lifecycle(impl_->lifecycle);
    Impl& s = *impl_;
    if (s.started) {
        if (error != nullptr) {
            *error = "the simulator was started before";
        }
        return false;
    }
    // Never set back, so neither a failed Start nor a Stop allows another attempt.
    s.started = true;  // one attempt, good or bad
    // No thread runs yet, so a failure can simply close what was opened.
    const auto fail = [&](const std::string& text) {
        if (error != nullptr) {
            *error = text;
        }
        s.tcp.Reset();
        s.udp.Reset();
        return false;
    };
    if (!ValidateOptions(s.options, &problem) ||
        !s.log.Open(s.options.logPath, s.options.keepLog, &problem)) {
        return fail(problem);
    }
    s.tcp = internal::OpenTcpListener(s.options.bindAddress, s.options.tcpPort, &problem);
    if (!s.tcp.valid()) {
        return fail(problem + " (" + FormatIpv4(s.options.bindAddress) + ":" +
                    std::to_string(s.options.tcpPort) + ")");
    }
    s.udp = internal::OpenUdpSocket(s.options.bindAddress, s.options.udpPort, &problem);
    if (!s.udp.valid()) {
        return fail(problem + " (" + FormatIpv4(s.options.bindAddress) + ":" +
                    std::to_string(s.options.udpPort) + ")");
    }
    // With port 0 in the options the kernel has chosen by now, so the real numbers are read back
    // from the sockets.
    s.tcpPort = internal::LocalPort(s.tcp.get());
    s.udpPort = internal::LocalPort(s.udp.get());
    {
        std::lock_guard lock(s.mutex);
        // Explicit devices are copied as they are, and the empty address list then makes the loop
        // below add nothing.
        const std::vector<Ipv4> addresses =
            s.options.devices.empty() ? DeviceAddresses(s.options) : std::vector<Ipv4>{};
        s.devices = s.options.devices;
        for (size_t i = 0; i < addresses.size(); ++i) {
            const bool tx = static_cast<int>(i) < s.options.txCount;
            // Receivers count from zero again: with txCount 2 and firstNumber 1, i = 2 is the
            // first receiver and gets number 1.
            const int index = tx ? static_cast<int>(i) : static_cast<int>(i) - s.options.txCount;
            s.devices.push_back(FactoryDevice(tx ? DeviceKind::kTx : DeviceKind::kRx,
                                              s.options.firstNumber + index, addresses[i],
                                              s.options.txCount, s.options.firstNumber));
        }
        s.Reindex();
        // Shares its indexes with `devices`, so the two must keep the same size and order.
        s.inProgress.assign(s.devices.size(), 0);
        for (const DeviceFault& fault : s.options.faults) {
            DeviceState* device = s.Find(fault.device);
            // When the options name the same kind twice for one device, the later entry wins.
            std::erase_if(device->faults,
                          [&](const Fault& f) { return f.kind == fault.fault.kind; });
            device->faults.push_back(fault.fault);
        }
        s.startTime = s.clock->Now();
    }
    s.running = true;
    s.threads.emplace_back([&s] { s.TcpLoop(); });
    s.threads.emplace_back([&s] { s.UdpLoop(); });
    for (int i = 0; i < kReplyWorkers; ++i) {
        s.threads.emplace_back([&s] { s.ReplyLoop(); });
    }
    return true;
}

void Simulator::Stop() {
    std::lock_guard lifecycle(impl_->lifecycle);
    Impl& s = *impl_;
    // The stop signal goes first so that waiting threads wake. Taking queueMutex after it means a
    // worker that checks for stop under that mutex cannot miss the notification below.
    s.stop.Stop();
    {
        std::lock_guard lock(s.queueMutex);
        s.queue.clear();
    }
    s.queueChanged.notify_all();
    // Joined with neither `mutex` nor queueMutex held, so a thread that still needs one can
    // finish. The sockets are closed afterwards because the threads may use them until they end.
    // On a repeated call the list is empty.
    for (std::thread& thread : s.threads) {
        thread.join();
    }
    s.threads.clear();
    s.tcp.Reset();
    s.udp.Reset();
    s.running = false;
}

bool Simulator::Running() const {
    return impl_->running;
}
uint16_t Simulator::TcpPort() const {
    return impl_->tcpPort;
}
uint16_t Simulator::UdpPort() const {
    return impl_->udpPort;
}
const Clock& Simulator::clock() const {
    return *impl_->clock;
}

// Copies under the lock, so the result does not follow later changes.
std::vector<DeviceState> Simulator::Devices() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices;
}

std::optional<DeviceState> Simulator::Device(const Ipv4& address) const {
    std::lock_guard lock(impl_->mutex);
    const DeviceState* device = impl_->Find(address);
    return device != nullptr ? std::optional<DeviceState>(*device) : std::nullopt;
}

std::vector<Ipv4> Simulator::Addresses(DeviceKind kind) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Ipv4> addresses;
    for (const DeviceState& device : impl_->devices) {
        if (device.kind == kind) {
            addresses.push_back(device.address());
        }
    }
    return addresses;
}

// `fn` runs with the non-recursive `mutex` held, so calling another locking method of the
// simulator from it would deadlock.
bool Simulator::WithDevice(const Ipv4& address, const std::function<void(DeviceState&)>& fn) {
    std::lock_guard lock(impl_->mutex);
    DeviceState* device = impl_->Find(address);
    if (device == nullptr) {
        return false;
    }
    fn(*device);
    // `fn` may have changed the device's address, and lookups would otherwise still go by the old
    // one.
    impl_->Reindex();
    return true;
}

bool Simulator::SetFault(const Ipv4& device, const Fault& fault) {
    return WithDevice(device, [&](DeviceState& d) {
        // Replacing the whole fault also resets its values: setting drop-queries=3 again starts
        // the countdown over from 3.
        std::erase_if(d.faults, [&](const Fault& f) { return f.kind == fault.kind; });
        d.faults.push_back(fault);
    });
}

bool Simulator::SetFault(const Ipv4& device, std::string_view text, std::string* error) {
    // Parsed before the device is looked up, so malformed text changes nothing and its error is
    // the one reported.
    const auto fault = ParseFault(text, error);
    if (!fault) {
        return false;
    }
    if (!SetFault(device, *fault)) {
        if (error != nullptr) {
            *error = "no device at " + FormatIpv4(device);
        }
        return false;
    }
    return true;
}

// True means the device exists, even if no fault of that kind was on.
bool Simulator::ClearFault(const Ipv4& device, FaultKind kind) {
    return WithDevice(device, [&](DeviceState& d) {
        std::erase_if(d.faults, [&](const Fault& f) { return f.kind == kind; });
    });
}

// An unknown address is silently ignored.
void Simulator::ClearFaults(const Ipv4& device) {
    WithDevice(device, [](DeviceState& d) { d.faults.clear(); });
}

void Simulator::ClearFaults() {
    std::lock_guard lock(impl_->mutex);
    for (DeviceState& device : impl_->devices) {
        device.faults.clear();
    }
}

// A second override for the same request code replaces the first.
bool Simulator::SetReplyOverride(const Ipv4& device, int requestCode,
                                 std::vector<uint8_t> payload) {
    return WithDevice(device,
                      [&](DeviceState& d) { d.replyOverrides[requestCode] = std::move(payload); });
}

void Simulator::ClearReplyOverrides() {
    std::lock_guard lock(impl_->mutex);
    for (DeviceState& device : impl_->devices) {
        device.replyOverrides.clear();
    }
}

std::vector<LogEntry> Simulator::Log(LogView view) const {
    return impl_->log.Entries(view);
}
void Simulator::ClearLog() {
    impl_->log.Clear();
}

// Waits on the log's own lock, not `mutex`, so requests can still be handled and logged meanwhile.
bool Simulator::WaitForLog(size_t count, std::chrono::milliseconds wait, LogView view) const {
    return impl_->log.WaitFor(count, wait, view);
}

size_t Simulator::OverlapCount() const {
    return impl_->log.Overlaps();
}

}  // namespace kora::sim
