#include "sim/Simulator.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/StopSignal.h"
#include "sim/DeviceLogic.h"
#include "sim/ReplyPlan.h"
#include "sim/RequestLog.h"
#include "sim/SimSockets.h"
#include "sim/Wire.h"

namespace kora::sim {

using internal::Fd;
using SteadyClock = std::chrono::steady_clock;

namespace {

// I/O bounds are real time, so a fast clock never cuts a slow peer short.
constexpr auto kIoBound = std::chrono::seconds(2);
constexpr auto kRequestReadBound = std::chrono::seconds(5);
constexpr size_t kMaxPendingConnections = 256;
constexpr int kReplyWorkers = 4;
constexpr int kMaxDevices = 60000;
constexpr int kDatagramsPerWake = 64;

uint32_t Key(const Ipv4& a) {
    return static_cast<uint32_t>(a[0]) << 24 | a[1] << 16 | a[2] << 8 | a[3];
}

Ipv4 FromKey(uint32_t key) {
    return {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
            static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
}

struct ReplyJob {
    bool udp = false;
    Ipv4 source{};
    Ipv4 destination{};
    uint16_t port = 0;
    std::vector<internal::Transmission> sends;
};

struct PendingConnection {
    Fd fd;
    std::vector<uint8_t> bytes;
    SteadyClock::time_point deadline;
};

}  // namespace

std::vector<Ipv4> DeviceAddresses(const SimOptions& options) {
    std::vector<Ipv4> addresses;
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

bool ValidateOptions(const SimOptions& options, std::string* error) {
    const auto fail = [&](std::string text) {
        if (error != nullptr) {
            *error = std::move(text);
        }
        return false;
    };
    if (options.txCount < 0 || options.rxCount < 0 || options.txCount + options.rxCount < 1) {
        return fail("there must be at least one device, and no negative count");
    }
    if (options.txCount + options.rxCount > kMaxDevices) {
        return fail("at most " + std::to_string(kMaxDevices) + " devices");
    }
    const std::vector<Ipv4> addresses = DeviceAddresses(options);
    if (static_cast<int>(addresses.size()) != options.txCount + options.rxCount) {
        return fail("not enough addresses after " + FormatIpv4(options.firstAddress));
    }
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

struct Simulator::Impl {
    explicit Impl(SimOptions o)
        : options(std::move(o)), clock(options.clock != nullptr ? options.clock : &RealClock()) {}

    // Everything below `mutex` is guarded by it.
    DeviceState* Find(const Ipv4& address);
    void Reindex();
    Ipv4 SourceTx(uint16_t groupId) const;
    Ipv4 OtherAddress(size_t index) const;
    internal::DeviceContext Context(Clock::Millis now) const;
    Ipv4 ReplySource(size_t index, const internal::ReplyPlan& plan) const;
    void Record(const Ipv4& device, const char* proto, const internal::Request& request,
                Clock::Millis now);

    void TcpLoop();
    bool ReadPending(PendingConnection& pending);
    void HandleTcpRequest(const Ipv4& local, const std::vector<uint8_t>& bytes);
    void UdpLoop();
    void HandleDatagram(const internal::Received& datagram);
    void Enqueue(Clock::Millis delay, ReplyJob job);
    void ReplyLoop();
    void Execute(const ReplyJob& job);

    const SimOptions options;
    const Clock* const clock;
    Clock::Millis startTime{0};

    mutable std::mutex mutex;
    std::vector<DeviceState> devices;
    std::unordered_map<uint32_t, size_t> byAddress;

    internal::RequestLog log;
    StopSignal stop;
    Fd tcp;
    Fd udp;
    std::atomic<uint16_t> tcpPort{0};
    std::atomic<uint16_t> udpPort{0};
    std::atomic<bool> running{false};

    std::mutex lifecycle;  // Start and Stop
    bool started = false;
    std::vector<std::thread> threads;

    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::multimap<SteadyClock::time_point, ReplyJob> queue;  // equal times keep their order
};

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

Ipv4 Simulator::Impl::OtherAddress(size_t index) const {
    if (devices.size() > 1) {
        return devices[(index + 1) % devices.size()].address();
    }
    Ipv4 other = devices[index].address();
    other[3] = other[3] >= 254 ? 1 : static_cast<uint8_t>(other[3] + 1);
    return other;
}

internal::DeviceContext Simulator::Impl::Context(Clock::Millis now) const {
    return {now, options.upgradingTime, [this](uint16_t group) { return SourceTx(group); }};
}

Ipv4 Simulator::Impl::ReplySource(size_t index, const internal::ReplyPlan& plan) const {
    if (!plan.wrongSource) {
        return devices[index].address();
    }
    return plan.wrongSourceAddress != Ipv4{} ? plan.wrongSourceAddress : OtherAddress(index);
}

void Simulator::Impl::Record(const Ipv4& device, const char* proto,
                             const internal::Request& request, Clock::Millis now) {
    log.Add({(now - startTime).count(), device, proto, request.code, request.payload, request.host,
             request.port});
}

// TCP: one listener on the wildcard address; a connection's local address names the device.
void Simulator::Impl::TcpLoop() {
    std::vector<PendingConnection> pending;
    std::vector<pollfd> fds;
    while (!stop.Stopped()) {
        fds.assign({{stop.Fd(), POLLIN, 0}, {tcp.get(), POLLIN, 0}});
        auto timeout = std::chrono::milliseconds(1000);
        const auto now = SteadyClock::now();
        for (const PendingConnection& p : pending) {
            fds.push_back({p.fd.get(), POLLIN, 0});
            timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            p.deadline - now + std::chrono::milliseconds(1)));
        }
        const int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, timeout.count())));
        if (stop.Stopped()) {
            return;
        }
        if (ready < 0) {
            continue;
        }
        const auto after = SteadyClock::now();
        for (size_t i = pending.size(); i-- > 0;) {
            const bool done = fds[2 + i].revents != 0 && ReadPending(pending[i]);
            if (done || after >= pending[i].deadline) {
                pending.erase(pending.begin() + static_cast<long>(i));
            }
        }
        if ((fds[1].revents & POLLIN) == 0) {
            continue;
        }
        for (;;) {
            Fd connection(::accept4(tcp.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!connection.valid()) {
                break;
            }
            if (pending.size() < kMaxPendingConnections) {
                pending.push_back({std::move(connection), {}, after + kRequestReadBound});
            }
        }
    }
}

// Reads what is there; true when the connection is finished with (handled or hopeless).
bool Simulator::Impl::ReadPending(PendingConnection& pending) {
    uint8_t buffer[internal::kMaxEnvelope];
    const size_t room = internal::kMaxEnvelope - pending.bytes.size();
    const ssize_t n = ::recv(pending.fd.get(), buffer, room, 0);
    if (n < 0) {
        return errno != EAGAIN && errno != EINTR;
    }
    if (n == 0) {
        return true;
    }
    pending.bytes.insert(pending.bytes.end(), buffer, buffer + n);
    const long total = internal::ExpectedEnvelopeSize(pending.bytes.data(), pending.bytes.size());
    if (total < 0) {
        return true;
    }
    if (total > 0 && pending.bytes.size() >= static_cast<size_t>(total)) {
        Ipv4 local{};
        if (internal::LocalAddress(pending.fd.get(), &local)) {
            HandleTcpRequest(local, pending.bytes);
        }
        return true;
    }
    return pending.bytes.size() >= internal::kMaxEnvelope;
}

void Simulator::Impl::HandleTcpRequest(const Ipv4& local, const std::vector<uint8_t>& bytes) {
    const auto request = internal::ParseEnvelope(bytes.data(), bytes.size());
    if (!request) {
        return;
    }
    ReplyJob job;
    internal::ReplyPlan plan;
    {
        std::lock_guard lock(mutex);
        DeviceState* device = Find(local);
        const Clock::Millis now = clock->Now();
        if (device == nullptr || now < device->downUntil) {
            return;
        }
        Record(local, "tcp", *request, now);
        internal::CommandReply reply;
        if (const auto it = device->replyOverrides.find(request->code);
            it != device->replyOverrides.end()) {
            reply = {(request->code + 1) & 0xFFFF, it->second, internal::AfterReply::kNothing};
        } else {
            reply = internal::HandleCommand(*device, request->code, request->payload, Context(now));
        }
        plan = internal::PlanReply(reply.code, reply.payload, request->code, device->faults, false);
        const size_t index = static_cast<size_t>(device - devices.data());
        job = {false, ReplySource(index, plan), request->host, request->port,
               std::move(plan.sends)};
        if (reply.after == internal::AfterReply::kReboot) {
            internal::Reboot(*device, now, options.rebootDowntime);
            Reindex();
        } else if (reply.after == internal::AfterReply::kFactoryReset) {
            internal::FactoryReset(*device, now, options.factoryResetDowntime, options.txCount);
        }
    }
    if (!plan.silent) {
        Enqueue(plan.delay, std::move(job));
    }
}

// UDP: scan queries. A query sent to a device's own address reaches that device; any other
// destination (a broadcast, the simulator's bind address) reaches every device.
void Simulator::Impl::UdpLoop() {
    while (!stop.Stopped()) {
        pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {udp.get(), POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0 || stop.Stopped()) {
            continue;
        }
        internal::Received datagram;
        for (int i = 0; i < kDatagramsPerWake && internal::ReceiveDatagram(udp.get(), &datagram);
             ++i) {
            HandleDatagram(datagram);
        }
    }
}

void Simulator::Impl::HandleDatagram(const internal::Received& datagram) {
    const auto request = internal::ParseEnvelope(datagram.bytes.data(), datagram.bytes.size());
    if (!request || request->code != internal::kScanQueryCode) {
        return;
    }
    std::vector<internal::Datagram> immediate;
    std::vector<std::pair<internal::ReplyPlan, ReplyJob>> shaped;
    {
        std::lock_guard lock(mutex);
        const Clock::Millis now = clock->Now();
        Record(datagram.destination, "udp", *request, now);
        size_t first = 0;
        size_t last = devices.size();
        if (DeviceState* only = Find(datagram.destination)) {
            first = static_cast<size_t>(only - devices.data());
            last = first + 1;
        }
        for (size_t i = first; i < last; ++i) {
            DeviceState& device = devices[i];
            if (now < device.downUntil) {
                continue;
            }
            if (Fault* drop = device.FindFault(FaultKind::kDropQueries);
                drop != nullptr && drop->value > 0) {
                --drop->value;
                continue;
            }
            if (!internal::AnswersQuery(device, request->payload)) {
                continue;
            }
            const auto it = device.replyOverrides.find(internal::kScanQueryCode);
            const std::vector<uint8_t> payload =
                it != device.replyOverrides.end() ? it->second : internal::ScanRecord(device);
            internal::ReplyPlan plan =
                internal::PlanReply(internal::kScanQueryCode + 1, payload, internal::kScanQueryCode,
                                    device.faults, true);
            if (plan.silent) {
                continue;
            }
            if (plan.Plain()) {
                immediate.push_back({device.address(), request->host, request->port,
                                     std::move(plan.sends.front().bytes)});
                continue;
            }
            ReplyJob job{true, ReplySource(i, plan), request->host, request->port,
                         std::move(plan.sends)};
            shaped.emplace_back(std::move(plan), std::move(job));
        }
    }
    internal::SendDatagrams(udp.get(), immediate, kIoBound, stop.Fd());
    for (auto& [plan, job] : shaped) {
        Enqueue(plan.delay, std::move(job));
    }
}

void Simulator::Impl::Enqueue(Clock::Millis delay, ReplyJob job) {
    const auto due = SteadyClock::now() + clock->ToReal(delay);
    {
        std::lock_guard lock(queueMutex);
        queue.emplace(due, std::move(job));
    }
    queueChanged.notify_one();
}

void Simulator::Impl::ReplyLoop() {
    for (;;) {
        ReplyJob job;
        {
            std::unique_lock lock(queueMutex);
            for (;;) {
                if (stop.Stopped()) {
                    return;
                }
                if (queue.empty()) {
                    queueChanged.wait(lock);
                } else if (queue.begin()->first > SteadyClock::now()) {
                    queueChanged.wait_until(lock, queue.begin()->first);
                } else {
                    job = std::move(queue.begin()->second);
                    queue.erase(queue.begin());
                    break;
                }
            }
        }
        Execute(job);
    }
}

void Simulator::Impl::Execute(const ReplyJob& job) {
    Fd connection;
    for (const internal::Transmission& send : job.sends) {
        if (send.pauseBefore.count() > 0 && !clock->SleepFor(send.pauseBefore, &stop)) {
            return;
        }
        if (job.udp) {
            internal::SendDatagrams(udp.get(),
                                    {{job.source, job.destination, job.port, send.bytes}}, kIoBound,
                                    stop.Fd());
            continue;
        }
        if (send.newConnection || !connection.valid()) {
            connection.Reset();
            connection =
                internal::ConnectFrom(job.source, job.destination, job.port, kIoBound, stop.Fd());
        }
        if (!connection.valid() ||
            !internal::WriteAll(connection.get(), send.bytes, kIoBound, stop.Fd())) {
            return;
        }
    }
}

Simulator::Simulator(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
    Stop();
}

bool Simulator::Start(std::string* error) {
    std::string problem;
    std::lock_guard lifecycle(impl_->lifecycle);
    Impl& s = *impl_;
    const auto fail = [&](const std::string& text) {
        if (error != nullptr) {
            *error = text;
        }
        s.tcp.Reset();
        s.udp.Reset();
        return false;
    };
    if (s.started) {
        return fail("the simulator was started before");
    }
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
    s.tcpPort = internal::LocalPort(s.tcp.get());
    s.udpPort = internal::LocalPort(s.udp.get());
    {
        std::lock_guard lock(s.mutex);
        const std::vector<Ipv4> addresses = DeviceAddresses(s.options);
        for (size_t i = 0; i < addresses.size(); ++i) {
            const bool tx = static_cast<int>(i) < s.options.txCount;
            const int number =
                tx ? static_cast<int>(i) + 1 : static_cast<int>(i) - s.options.txCount + 1;
            s.devices.push_back(FactoryDevice(tx ? DeviceKind::kTx : DeviceKind::kRx, number,
                                              addresses[i], s.options.txCount));
        }
        s.Reindex();
        for (const DeviceFault& fault : s.options.faults) {
            DeviceState* device = s.Find(fault.device);
            std::erase_if(device->faults,
                          [&](const Fault& f) { return f.kind == fault.fault.kind; });
            device->faults.push_back(fault.fault);
        }
        s.startTime = s.clock->Now();
    }
    s.started = true;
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
    s.stop.Stop();
    {
        std::lock_guard lock(s.queueMutex);
        s.queue.clear();
    }
    s.queueChanged.notify_all();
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

bool Simulator::WithDevice(const Ipv4& address, const std::function<void(DeviceState&)>& fn) {
    std::lock_guard lock(impl_->mutex);
    DeviceState* device = impl_->Find(address);
    if (device == nullptr) {
        return false;
    }
    fn(*device);
    impl_->Reindex();
    return true;
}

bool Simulator::SetFault(const Ipv4& device, const Fault& fault) {
    return WithDevice(device, [&](DeviceState& d) {
        std::erase_if(d.faults, [&](const Fault& f) { return f.kind == fault.kind; });
        d.faults.push_back(fault);
    });
}

bool Simulator::SetFault(const Ipv4& device, std::string_view text, std::string* error) {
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

bool Simulator::ClearFault(const Ipv4& device, FaultKind kind) {
    return WithDevice(device, [&](DeviceState& d) {
        std::erase_if(d.faults, [&](const Fault& f) { return f.kind == kind; });
    });
}

void Simulator::ClearFaults(const Ipv4& device) {
    WithDevice(device, [](DeviceState& d) { d.faults.clear(); });
}

void Simulator::ClearFaults() {
    std::lock_guard lock(impl_->mutex);
    for (DeviceState& device : impl_->devices) {
        device.faults.clear();
    }
}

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

std::vector<LogEntry> Simulator::Log() const {
    return impl_->log.Entries();
}
void Simulator::ClearLog() {
    impl_->log.Clear();
}

bool Simulator::WaitForLog(size_t count, std::chrono::milliseconds wait) const {
    return impl_->log.WaitFor(count, wait);
}

}  // namespace kora::sim
