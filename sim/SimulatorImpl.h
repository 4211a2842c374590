#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/StopSignal.h"
#include "sim/DeviceLogic.h"
#include "sim/ReplyPlan.h"
#include "sim/RequestLog.h"
#include "sim/SimSockets.h"
#include "sim/Simulator.h"
#include "sim/Wire.h"

// The simulator's inside, shared by Simulator.cpp (devices, public calls) and
// SimulatorServe.cpp (the socket threads).
namespace kora::sim {

namespace internal {

// One reply on its way out, once its delay has passed.
struct ReplyJob {
    bool udp = false;
    Ipv4 source{};
    Ipv4 destination{};
    uint16_t port = 0;
    std::vector<Transmission> sends;
    // A reply to a TCP request: the request stays in progress (Impl::inProgress) until the
    // last write of this reply begins.
    bool tracked = false;
    size_t device = 0;
};

// An accepted command connection whose envelope is still coming in.
struct PendingConnection {
    Fd fd;
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point deadline;
};

}  // namespace internal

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
    // These two need no lock. `ignored`: empty when a device takes the request.
    void Record(const Ipv4& device, const char* proto, const internal::Request& request,
                Clock::Millis now, std::string_view ignored = {}, bool overlap = false);
    void RecordBadInput(const Ipv4& device, const char* proto, const std::vector<uint8_t>& bytes,
                        internal::BadInput why);

    void TcpLoop();
    bool ReadPending(internal::PendingConnection& pending);
    void FinishPending(const internal::PendingConnection& pending);
    void HandleTcpRequest(const Ipv4& local, const std::vector<uint8_t>& bytes);
    void UdpLoop();
    void HandleDatagram(const internal::Received& datagram);
    void Enqueue(Clock::Millis delay, internal::ReplyJob job);
    void ReplyLoop();
    void Execute(const internal::ReplyJob& job);
    void ReplyWritten(const internal::ReplyJob& job);  // takes `mutex`

    const SimOptions options;
    const Clock* const clock;
    Clock::Millis startTime{0};

    mutable std::mutex mutex;
    std::vector<DeviceState> devices;
    std::unordered_map<uint32_t, size_t> byAddress;
    // Per device (same index): TCP requests taken whose reply is not yet all written.
    std::vector<int> inProgress;

    internal::RequestLog log;
    StopSignal stop;
    internal::Fd tcp;
    internal::Fd udp;
    std::atomic<uint16_t> tcpPort{0};
    std::atomic<uint16_t> udpPort{0};
    std::atomic<bool> running{false};

    std::mutex lifecycle;  // Start and Stop
    bool started = false;
    std::vector<std::thread> threads;

    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::multimap<std::chrono::steady_clock::time_point, internal::ReplyJob>
        queue;  // equal times keep their order
};

}  // namespace kora::sim
