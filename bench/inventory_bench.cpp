// The inventory of `kora-ctl list` over 500 simulated devices of which 10 never answer a
// command (they do answer the scan), against the time one silent device costs: a single
// command's reply wait. Every device found is read in parallel (settings and one status
// round), and a silent device is given up after its first failed command, so the silent
// devices' waits overlap one another and the healthy devices' reads. A device whose read
// failed is read once more after all the others (a lost packet must not cost it its row), so
// each silent device costs two reply waits, one after the other. `ratio` is the whole
// inventory's time over one silent device's wait; the goal is at most 2.5: the two waits and
// the reads around them.
//
// Link and simulator share a clock twice as fast as real time, so that a reply wait takes five
// seconds rather than ten. The healthy devices' exchanges run at full cost, so a faster clock
// would weigh them more than a real site does.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "discovery/ScanTargets.h"
#include "fleet/Inventory.h"
#include "link/DeviceCommands.h"
#include "link/Link.h"
#include "sim/Simulator.h"
#include "tests/support/loopback_bed.h"

namespace kora {
namespace {

using Steady = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr double kSpeedUp = 2.0;
constexpr int kTxCount = 250;
constexpr int kRxCount = 250;
constexpr size_t kSilentEvery = 50;  // 10 of the 500 devices
constexpr Ipv4 kFirstDevice{127, 0, 4, 1};

class Bed {
public:
    Bed() : bed_(Options()) {
        if (!bed_.Ready()) {
            error_ = bed_.Error();
            return;
        }
        std::vector<Ipv4> all = bed_.simulator().Addresses(sim::DeviceKind::kTx);
        for (const Ipv4& ip : bed_.simulator().Addresses(sim::DeviceKind::kRx)) {
            all.push_back(ip);
        }
        for (size_t i = kSilentEvery / 2; i < all.size(); i += kSilentEvery) {
            silent_.push_back(all[i]);
            if (!bed_.simulator().SetFault(all[i], "no-reply", &error_)) {
                return;
            }
        }
        // Nothing leaves loopback: the scan asks the devices' range by unicast only.
        options_.scanMs = 0;
        options_.reach.broadcast = false;
        options_.reach.targets.push_back(*ParseScanTarget("127.0.4.0/22"));
        options_.reach.queriesPerSecond = 20000;
    }

    const std::string& Error() const { return error_; }

    std::vector<fleet::InventoryDevice> Inventory() {
        StopSignal stop;
        return fleet::TakeInventory(bed_.link(), options_, stop, {}, bed_.clock());
    }

    // One command to one silent device: the wait it costs.
    double SilentWait() {
        DeviceCommands commands(bed_.link());
        uint16_t group = 0;
        const auto start = Steady::now();
        const int result = commands.TxGetGroupId(silent_.front(), group);
        const double seconds = Seconds(Steady::now() - start).count();
        return result == 0 ? -1 : seconds;
    }

    size_t SilentCount() const { return silent_.size(); }

private:
    static test::LoopbackOptions Options() {
        test::LoopbackOptions options;
        options.txCount = kTxCount;
        options.rxCount = kRxCount;
        options.firstAddress = kFirstDevice;
        options.speedUp = kSpeedUp;
        options.sim.keepLog = false;
        return options;
    }

    test::LoopbackBed bed_;
    std::vector<Ipv4> silent_;
    fleet::InventoryOptions options_;
    std::string error_;
};

void BM_Inventory(benchmark::State& state) {
    Bed bed;
    if (!bed.Error().empty()) {
        state.SkipWithError(bed.Error().c_str());
        return;
    }
    double inventory = 0;
    double silentWait = 0;
    size_t found = 0;
    size_t unread = 0;
    for (auto _ : state) {
        silentWait = bed.SilentWait();
        const auto start = Steady::now();
        const auto devices = bed.Inventory();
        inventory = Seconds(Steady::now() - start).count();
        state.SetIterationTime(inventory);
        found = devices.size();
        unread = 0;
        for (const auto& d : devices) {
            unread += d.Mac() ? 0 : 1;
        }
    }
    state.counters["devices"] = static_cast<double>(found);
    state.counters["unread"] = static_cast<double>(unread);
    state.counters["inventory_ms"] = inventory * 1e3;
    state.counters["silent_wait_ms"] = silentWait * 1e3;
    state.counters["ratio"] = silentWait > 0 ? inventory / silentWait : 0;
    if (silentWait <= 0) {
        state.SkipWithError("the silent device answered");
    } else if (found != kTxCount + kRxCount || unread != bed.SilentCount()) {
        state.SkipWithError("the inventory missed devices or read a silent one");
    }
}
// One iteration: a pass takes a few seconds.
BENCHMARK(BM_Inventory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kora

BENCHMARK_MAIN();
