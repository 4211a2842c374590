// A firmware rollout to 40 simulated receivers whose upgrading state lasts 5 s, eight uploads
// at once against one device after another, in the same run. Each device costs its upload,
// the 5 s it reports "upgrading", and the version reads before and after; one after another
// those add up to 40 times that, eight at once to about five rounds of it. `ratio` is the
// parallel rollout's time over the sequential one's; the goal is at most 0.20.
//
// Link and simulator share one fast clock (every wait and timing rule runs kSpeedUp times
// faster), so the sequential rollout takes seconds rather than minutes. --full-length runs
// on the real clock instead: about 3.5 minutes one after another, half a minute in parallel.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/FullLengthMain.h"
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
constexpr int kReceivers = 40;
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
        options.txCount = 0;
        options.rxCount = kReceivers;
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

    Pass Rollout(int parallel) {
        fleet::RolloutFirmware firmware;
        firmware.firmwareType = kRxFirmware;
        firmware.fileName = "rx.pkg";
        firmware.image.resize(kImageSize);
        for (size_t i = 0; i < kImageSize; ++i) {
            firmware.image[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
        }
        fleet::RolloutOptions options;
        options.parallel = parallel;
        // The same image goes to the same receivers on every pass: it leaves their version.
        options.acceptSameVersion = true;
        fleet::Rollout rollout(*link_, simulator_->Addresses(sim::DeviceKind::kRx),
                               std::move(firmware), options);
        const auto start = Steady::now();
        const fleet::RolloutSummary summary = rollout.Run(StopSignal());
        return {Seconds(Steady::now() - start).count(), summary.Count(fleet::DeviceResult::kDone)};
    }

private:
    Clock clock_;
    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<Link> link_;
    std::string error_;
};

void BM_Rollout(benchmark::State& state) {
    Bed bed;
    if (!bed.Error().empty()) {
        state.SkipWithError(bed.Error().c_str());
        return;
    }
    Pass parallel;
    Pass sequential;
    for (auto _ : state) {
        sequential = bed.Rollout(1);
        parallel = bed.Rollout(kParallel);
        state.SetIterationTime(parallel.seconds);
    }
    state.counters["devices"] = kReceivers;
    state.counters["speed_up"] = speedUp;
    state.counters["parallel_ms"] = parallel.seconds * 1e3;
    state.counters["sequential_ms"] = sequential.seconds * 1e3;
    state.counters["ratio"] = sequential.seconds > 0 ? parallel.seconds / sequential.seconds : 0;
    if (parallel.done != kReceivers || sequential.done != kReceivers) {
        state.SkipWithError("a receiver was not upgraded");
    }
}
// One iteration: the sequential rollout alone takes about ten seconds on the fast clock.
BENCHMARK(BM_Rollout)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kora

int main(int argc, char** argv) {
    return kora::bench::RunWithFullLengthOption(argc, argv, &kora::speedUp);
}
