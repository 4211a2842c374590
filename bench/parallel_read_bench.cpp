// Reading 200 simulated devices of which 10 never answer, several at once against one after
// another, in the same run. Reading a device is two commands (group ID, then name); a device
// is given up after its first failure, so each silent device costs one full reply wait
// (nine polls of the receive wait). One after another those waits add up; with the devices
// read by a pool of workers they overlap, and the healthy devices go on meanwhile. `ratio` is
// the parallel read's time over the sequential one's; the silent devices' waits dominate both,
// so it tends to 1/10 when the link really overlaps them.
//
// Link and simulator share one fast clock (every wait and timing rule runs kSpeedUp times
// faster than real time), so the sequential read takes about two seconds rather than 100.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "link/DeviceCommands.h"
#include "link/Link.h"
#include "sim/Simulator.h"

namespace kora {
namespace {

using Steady = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr double kSpeedUp = 50.0;
constexpr int kTxCount = 100;
constexpr int kRxCount = 100;
constexpr size_t kSilentEvery = 20;  // 10 of the 200 devices
constexpr Ipv4 kHostIp{127, 0, 0, 1};

struct Device {
    Ipv4 ip;
    sim::DeviceKind kind;
    bool silent = false;
};

// What one pass over all devices found.
struct Pass {
    double seconds = 0;
    int healthyFailed = 0;  // healthy devices that could not be read: a fault of the link
    int silentRead = 0;     // silent devices that were read anyway: a fault of the bed
};

// The simulator and the link on one fast clock, wired on kernel-picked ports.
class Bed {
public:
    Bed() : clock_(kSpeedUp) {
        sim::SimOptions options;
        options.txCount = kTxCount;
        options.rxCount = kRxCount;
        options.tcpPort = 0;
        options.udpPort = 0;
        options.clock = &clock_;
        options.keepLog = false;
        simulator_ = std::make_unique<sim::Simulator>(options);
        if (!simulator_->Start(&error_)) {
            error_ = "simulator: " + error_;
            return;
        }
        LinkEndpoints endpoints;
        endpoints.hostTcpPort = 0;
        endpoints.hostUdpPort = 0;
        endpoints.deviceTcpPort = simulator_->TcpPort();
        endpoints.deviceUdpPort = simulator_->UdpPort();
        endpoints.bindAddress = kHostIp;
        endpoints.fixedSystemIp = kHostIp;
        link_ = std::make_unique<Link>(endpoints, NullSink(), clock_);
        link_->NetworkInit();
        link_->InitFrameParsers(kDefaultStaleLimit);
        if (link_->TcpPort() == 0) {
            error_ = "the link's TCP listener did not open";
            return;
        }
        for (const auto kind : {sim::DeviceKind::kTx, sim::DeviceKind::kRx}) {
            for (const Ipv4& ip : simulator_->Addresses(kind)) {
                devices_.push_back({ip, kind});
            }
        }
        for (size_t i = kSilentEvery / 2; i < devices_.size(); i += kSilentEvery) {
            devices_[i].silent = true;
            if (!simulator_->SetFault(devices_[i].ip, "no-reply", &error_)) {
                return;
            }
        }
    }
    ~Bed() {
        if (link_) {
            link_->NetworkClose();
        }
        simulator_->Stop();
    }
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    const std::string& Error() const { return error_; }
    const std::vector<Device>& Devices() const { return devices_; }
    int SilentCount() const {
        return static_cast<int>(std::count_if(devices_.begin(), devices_.end(),
                                              [](const Device& d) { return d.silent; }));
    }

    // Group ID, then name; stops at the first failure. True when both were read.
    bool Read(DeviceCommands& commands, const Device& device) const {
        uint16_t group = 0;
        DeviceText32 name{};
        if (device.kind == sim::DeviceKind::kTx) {
            return commands.TxGetGroupId(device.ip, group) == 0 &&
                   commands.TxGetDeviceName(device.ip, name) == 0;
        }
        return commands.RxGetGroupId(device.ip, group) == 0 &&
               commands.RxGetDeviceName(device.ip, name) == 0;
    }

    // Every device by `workers` threads, each taking the next device not yet taken (one
    // worker: one device after another, on this thread).
    Pass ReadAll(int workers) {
        Pass pass;
        std::atomic<size_t> next{0};
        std::atomic<int> healthyFailed{0};
        std::atomic<int> silentRead{0};
        const auto work = [&] {
            DeviceCommands commands(*link_);
            for (size_t i = next++; i < devices_.size(); i = next++) {
                const bool read = Read(commands, devices_[i]);
                if (devices_[i].silent && read) {
                    ++silentRead;
                } else if (!devices_[i].silent && !read) {
                    ++healthyFailed;
                }
            }
        };
        const auto start = Steady::now();
        if (workers <= 1) {
            work();
        } else {
            std::vector<std::thread> pool;
            for (int w = 0; w < workers; ++w) {
                pool.emplace_back(work);
            }
            for (auto& t : pool) {
                t.join();
            }
        }
        pass.seconds = Seconds(Steady::now() - start).count();
        pass.healthyFailed = healthyFailed.load();
        pass.silentRead = silentRead.load();
        return pass;
    }

private:
    Clock clock_;
    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<Link> link_;
    std::vector<Device> devices_;
    std::string error_;
};

void BM_ParallelRead(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    Bed bed;
    if (!bed.Error().empty()) {
        state.SkipWithError(bed.Error().c_str());
        return;
    }
    Pass parallel;
    Pass sequential;
    for (auto _ : state) {
        // Sequential first: whatever the parallel pass leaves behind must not slow it.
        sequential = bed.ReadAll(1);
        parallel = bed.ReadAll(workers);
        state.SetIterationTime(parallel.seconds);
    }
    state.counters["devices"] = static_cast<double>(bed.Devices().size());
    state.counters["silent"] = bed.SilentCount();
    state.counters["parallel_ms"] = parallel.seconds * 1e3;
    state.counters["sequential_ms"] = sequential.seconds * 1e3;
    state.counters["ratio"] = sequential.seconds > 0 ? parallel.seconds / sequential.seconds : 0;
    // Healthy devices that could not be read, in each pass: 0 unless the link lost replies.
    state.counters["parallel_failed"] = parallel.healthyFailed;
    state.counters["sequential_failed"] = sequential.healthyFailed;
    if (parallel.silentRead + sequential.silentRead > 0) {
        state.SkipWithError("a silent device answered");
    }
}
// One iteration: the sequential pass alone takes about two seconds.
BENCHMARK(BM_ParallelRead)
    ->ArgName("workers")
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kora

BENCHMARK_MAIN();
