// A rollout to 20 simulated devices in 4 rooms (a group ID each: one transmitter and four
// receivers), whose upgrading state lasts 5 s, with at most one device of a room at a time
// and eight uploads at once, against one device after another, in the same run. The room
// limit caps the rollout at four at once, five rounds in all: about a quarter of the
// sequential time. `ratio` is the grouped rollout's time over the sequential one's; the goal
// is at most 0.30.
//
// Link and simulator share one fast clock (every wait and timing rule runs kSpeedUp times
// faster), so the sequential rollout takes seconds rather than minutes. --full-length runs
// on the real clock instead.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "fleet/Rollout.h"
#include "link/Link.h"
#include "sim/Simulator.h"
#include "upgrade/FirmwareUpload.h"

namespace kora {
namespace {

using Steady = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr double kSpeedUp = 25.0;
constexpr int kGroups = 4;
constexpr int kReceiversPerGroup = 4;
constexpr int kDevices = kGroups * (1 + kReceiversPerGroup);
constexpr int kParallel = 8;
constexpr size_t kImageSize = 64 * 1024;
constexpr Ipv4 kHostIp{127, 0, 0, 1};

double speedUp = kSpeedUp;  // 1 with --full-length

// What one rollout over every receiver came to.
struct Pass {
    double seconds = 0;
    size_t done = 0;
};

// The simulated receivers and the link on one clock, wired on kernel-picked ports.
class Bed {
public:
    Bed() : clock_(speedUp) {
        sim::SimOptions options;
        options.txCount = kGroups;
        options.rxCount = kGroups * kReceiversPerGroup;
        options.tcpPort = 0;
        options.udpPort = 0;
        options.clock = &clock_;
        options.keepLog = false;
        options.upgradingTime = std::chrono::milliseconds(5000);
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

    // Every device, a room after another: its transmitter, then its receivers.
    Pass Rollout(int parallel, int maxPerGroup) {
        const auto transmitters = simulator_->Addresses(sim::DeviceKind::kTx);
        const auto receivers = simulator_->Addresses(sim::DeviceKind::kRx);
        std::vector<Ipv4> devices;
        std::vector<size_t> firmwareOf;
        fleet::RolloutOptions options;
        for (size_t g = 0; g < kGroups; ++g) {
            devices.push_back(transmitters[g]);
            firmwareOf.push_back(0);
            options.groups.push_back(static_cast<uint16_t>(g + 1));
            for (size_t r = 0; r < kReceiversPerGroup; ++r) {
                devices.push_back(receivers[g * kReceiversPerGroup + r]);
                firmwareOf.push_back(1);
                options.groups.push_back(static_cast<uint16_t>(g + 1));
            }
        }
        options.parallel = parallel;
        options.maxPerGroup = maxPerGroup;
        // The same image goes to the same devices on every pass: it leaves their version.
        options.acceptSameVersion = true;
        fleet::Rollout rollout(*link_, devices, {Firmware(true), Firmware(false)}, firmwareOf,
                               options);
        const auto start = Steady::now();
        const fleet::RolloutSummary summary = rollout.Run(StopSignal());
        return {Seconds(Steady::now() - start).count(), summary.Count(fleet::DeviceResult::kDone)};
    }

private:
    static fleet::RolloutFirmware Firmware(bool transmitter) {
        fleet::RolloutFirmware firmware;
        firmware.transmitter = transmitter;
        firmware.firmwareType = transmitter ? kTxFirmware : kRxFirmware;
        firmware.fileName = transmitter ? "tx.pkg" : "rx.pkg";
        firmware.image.resize(kImageSize);
        for (size_t i = 0; i < kImageSize; ++i) {
            firmware.image[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
        }
        return firmware;
    }

    Clock clock_;
    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<Link> link_;
    std::string error_;
};

void BM_RolloutPerGroup(benchmark::State& state) {
    Bed bed;
    if (!bed.Error().empty()) {
        state.SkipWithError(bed.Error().c_str());
        return;
    }
    Pass parallel;
    Pass sequential;
    for (auto _ : state) {
        sequential = bed.Rollout(1, 0);
        parallel = bed.Rollout(kParallel, 1);
        state.SetIterationTime(parallel.seconds);
    }
    state.counters["devices"] = kDevices;
    state.counters["groups"] = kGroups;
    state.counters["speed_up"] = speedUp;
    state.counters["parallel_ms"] = parallel.seconds * 1e3;
    state.counters["sequential_ms"] = sequential.seconds * 1e3;
    state.counters["ratio"] = sequential.seconds > 0 ? parallel.seconds / sequential.seconds : 0;
    if (parallel.done != kDevices || sequential.done != kDevices) {
        state.SkipWithError("a device was not upgraded");
    }
}
// One iteration: the sequential rollout alone takes about five seconds on the fast clock.
BENCHMARK(BM_RolloutPerGroup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kora

int main(int argc, char** argv) {
    // Our own option first; the rest is Google Benchmark's.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full-length") == 0) {
            kora::speedUp = 1.0;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
