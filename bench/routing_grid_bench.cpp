// The routing grid of a large site, 300 receivers by 100 transmitters: a full refresh (the
// grid built from the site's devices, then every cell and header read, as painting the whole
// grid reads them). It must take well under one frame (16 ms) so the grid scrolls smoothly;
// `frames` is the time of one refresh in frames.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <string>
#include <vector>

#include "fleet/Inventory.h"
#include "fleet/gui/RoutingGridModel.h"

namespace kora {
namespace {

constexpr int kReceivers = 300;
constexpr int kTransmitters = 100;
constexpr double kFrameSeconds = 0.016;

Ipv4 AddressOf(int i) {
    return Ipv4{10, 1, static_cast<uint8_t>(i / 200), static_cast<uint8_t>(i % 200 + 10)};
}

// Transmitters first; each receiver follows one of them, every seventh an unknown address.
std::vector<fleet::InventoryDevice> Site() {
    std::vector<fleet::InventoryDevice> devices;
    for (int i = 0; i < kTransmitters + kReceivers; ++i) {
        fleet::InventoryDevice d;
        const bool tx = i < kTransmitters;
        d.kind = tx ? SetupKind::kTx : SetupKind::kRx;
        d.address = AddressOf(i);
        d.scanName = (tx ? "Stage camera " : "Hall display ") + std::to_string(i);
        const int group = tx ? i : (i * 7919) % kTransmitters;
        d.settings["groupId"] = int64_t{group};
        d.status.read = true;
        d.status.txIp = i % 7 == 0 ? Ipv4{10, 9, 9, 9} : AddressOf(group);
        d.online = true;
        devices.push_back(std::move(d));
    }
    return devices;
}

void BM_FullGridRefresh(benchmark::State& state) {
    const std::vector<fleet::InventoryDevice> site = Site();
    using Steady = std::chrono::steady_clock;
    Steady::duration measured{};
    for (auto _ : state) {
        const auto start = Steady::now();
        RoutingGridModel grid(site);
        int marks = 0;
        for (int column = 0; column < grid.columnCount(); ++column) {
            benchmark::DoNotOptimize(grid.headerData(column, Qt::Horizontal));
        }
        for (int row = 0; row < grid.rowCount(); ++row) {
            benchmark::DoNotOptimize(grid.headerData(row, Qt::Vertical));
            for (int column = 0; column < grid.columnCount(); ++column) {
                marks += grid.index(row, column).data().toString().isEmpty() ? 0 : 1;
            }
        }
        benchmark::DoNotOptimize(marks);
        measured += Steady::now() - start;
    }
    const double seconds = std::chrono::duration<double>(measured).count();
    state.counters["frames"] = seconds / static_cast<double>(state.iterations()) / kFrameSeconds;
}
BENCHMARK(BM_FullGridRefresh)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kora

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
