// A scan of 2,000 or 5,000 simulated devices on loopback: how long it takes, how many of the
// devices it filed (all of them, or the run is marked as an error) and how long filing held
// the registry's lock (what readers of the registry wait for while a large scan comes in).
// The scan's timing runs on a clock 20x fast, so the default 5 s scan (11 cycles of at least
// one receive wait) stays short.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "common/Clock.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/Scan.h"
#include "link/FrameCodec.h"
#include "link/Link.h"
#include "sim/Simulator.h"

namespace {

constexpr double kSpeedUp = 20.0;

// The simulated network: `devices` transmitters and receivers, half each, on 127.0.x.y from
// 127.0.0.2 on (5,000 reach 127.0.19.x), and a link whose one query per cycle (to 127.0.0.1,
// an address no device has) reaches all of them.
struct Network {
    kora::Clock clock{kSpeedUp};
    std::unique_ptr<kora::sim::Simulator> simulator;
    std::unique_ptr<kora::Link> link;
    std::string error;

    explicit Network(int devices) {
        kora::sim::SimOptions options;
        options.txCount = devices / 2;
        options.rxCount = devices - devices / 2;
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

// Arguments: devices, scan duration in ms (5000 is the default scan: 11 queries).
void BM_ScanDevices(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    const int durationMs = static_cast<int>(state.range(1));
    Network network(devices);
    if (!network.error.empty()) {
        state.SkipWithError(network.error.c_str());
        return;
    }
    int fewestFiled = devices;
    std::chrono::duration<double> scanTime{0};
    std::chrono::duration<double> filingTime{0};
    for (auto _ : state) {
        kora::DeviceInfoDb db;
        const auto start = std::chrono::steady_clock::now();
        kora::ScanDevices(*network.link, db, kora::All, durationMs);
        scanTime += std::chrono::steady_clock::now() - start;
        filingTime += db.FilingTime();
        kora::DeviceList tx;
        kora::DeviceList rx;
        db.CopyDeviceList(kora::kKindTx, &tx);
        db.CopyDeviceList(kora::kKindRx, &rx);
        fewestFiled = std::min(fewestFiled, tx.count() + rx.count());
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["devices"] = devices;
    state.counters["filed"] = fewestFiled;  // the fewest of any run
    state.counters["scan_ms"] = 1e3 * scanTime.count() / runs;
    state.counters["filing_ms"] = 1e3 * filingTime.count() / runs;
    if (fewestFiled < devices) {
        state.SkipWithError("a scan filed fewer devices than answer");
    }
}
BENCHMARK(BM_ScanDevices)
    ->ArgNames({"devices", "duration_ms"})
    ->Args({2000, 0})
    ->Args({2000, 5000})
    ->Args({5000, 5000})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
