// A scan of 2,000 simulated devices on loopback: how long it takes and how many of the
// devices it filed (goal: all). The scan's timing runs on a clock 10x fast, so the default
// 5 s scan (11 cycles of at least one receive wait) stays short.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/Clock.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/Scan.h"
#include "link/FrameCodec.h"
#include "link/Link.h"
#include "sim/Simulator.h"

namespace {

constexpr int kDevices = 2000;
constexpr double kSpeedUp = 10.0;

// The simulated network: 1,000 transmitters and 1,000 receivers on 127.0.x.y, and a link
// whose one query per cycle (to 127.0.0.1) reaches all of them.
struct Network {
    kora::Clock clock{kSpeedUp};
    std::unique_ptr<kora::sim::Simulator> simulator;
    std::unique_ptr<kora::Link> link;
    std::string error;

    Network() {
        kora::sim::SimOptions options;
        options.txCount = kDevices / 2;
        options.rxCount = kDevices / 2;
        options.tcpPort = 0;
        options.udpPort = 0;
        options.clock = &clock;
        options.keepLog = false;
        simulator = std::make_unique<kora::sim::Simulator>(options);
        if (!simulator->Start(&error)) {
            return;
        }
        kora::LinkEndpoints endpoints;
        endpoints.hostTcpPort = 0;
        endpoints.hostUdpPort = 0;
        endpoints.deviceTcpPort = simulator->TcpPort();
        endpoints.deviceUdpPort = simulator->UdpPort();
        endpoints.bindAddress = {127, 0, 0, 1};
        endpoints.fixedSystemIp = kora::Ipv4{127, 0, 0, 1};
        endpoints.scanDestination = kora::Ipv4{127, 0, 0, 1};
        link = std::make_unique<kora::Link>(endpoints, kora::NullSink(), clock);
        link->NetworkInit();
        link->InitFrameParsers(kora::kDefaultStaleLimit);
        for (const std::string& problem : link->StartupProblems()) {
            error += problem + "; ";
        }
    }
};

void BM_ScanDevices(benchmark::State& state) {
    Network network;
    if (!network.error.empty()) {
        state.SkipWithError(network.error.c_str());
        return;
    }
    const int durationMs = static_cast<int>(state.range(0));
    int filed = 0;
    for (auto _ : state) {
        kora::DeviceInfoDb db;
        kora::ScanDevices(*network.link, db, kora::All, durationMs);
        kora::DeviceList tx;
        kora::DeviceList rx;
        db.CopyDeviceList(kora::kKindTx, &tx);
        db.CopyDeviceList(kora::kKindRx, &rx);
        filed = tx.count() + rx.count();
    }
    state.counters["devices"] = kDevices;
    state.counters["filed"] = filed;
}
BENCHMARK(BM_ScanDevices)
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
