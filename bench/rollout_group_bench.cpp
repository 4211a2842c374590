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
#include <string>
#include <vector>

#include "bench/FullLengthMain.h"
#include "fleet/Rollout.h"
#include "sim/Simulator.h"
#include "tests/support/loopback_bed.h"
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

double speedUp = kSpeedUp;  // 1 with --full-length

// What one rollout over every receiver came to.
struct Pass {
    double seconds = 0;
    size_t done = 0;
};

// The simulated rooms and the link on one clock: the tests' loopback bed.
class Bed {
public:
    Bed() : bed_(Options()) {}

    const std::string& Error() const { return bed_.Error(); }

    // Every device, a room after another: its transmitter, then its receivers.
    Pass Rollout(int parallel, int maxPerGroup) {
        const auto transmitters = bed_.simulator().Addresses(sim::DeviceKind::kTx);
        const auto receivers = bed_.simulator().Addresses(sim::DeviceKind::kRx);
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
        fleet::Rollout rollout(bed_.link(), devices, {Firmware(true), Firmware(false)}, firmwareOf,
                               options);
        const auto start = Steady::now();
        const fleet::RolloutSummary summary = rollout.Run(StopSignal());
        return {Seconds(Steady::now() - start).count(), summary.Count(fleet::DeviceResult::kDone)};
    }

private:
    static test::LoopbackOptions Options() {
        test::LoopbackOptions options;
        options.txCount = kGroups;
        options.rxCount = kGroups * kReceiversPerGroup;
        options.speedUp = speedUp;
        options.connectWait = kConnectBound;
        options.sim.keepLog = false;
        options.sim.upgradingTime = std::chrono::milliseconds(5000);
        return options;
    }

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

    test::LoopbackBed bed_;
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
    return kora::bench::RunWithFullLengthOption(argc, argv, &kora::speedUp);
}
