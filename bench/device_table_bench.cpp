// The Devices page's table model with 5,000 devices, behind the sorting and filtering proxy
// the page puts in front of it: a full status refresh (every row's status and last-seen
// changed, the proxy kept sorted by last seen) and a sort by a column. Each must fit in one
// frame (16 ms) so the window stays smooth; `frames` is the time of one operation in frames,
// below 1 when it fits.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <string>
#include <vector>

#include "fleet/DeviceRow.h"
#include "fleet/Inventory.h"
#include "fleet/gui/DeviceFilter.h"
#include "fleet/gui/DeviceTableModel.h"

namespace kora {
namespace {

constexpr int kDevices = 5000;
constexpr double kFrameSeconds = 0.016;

std::vector<fleet::InventoryDevice> Site() {
    std::vector<fleet::InventoryDevice> devices(kDevices);
    for (int i = 0; i < kDevices; ++i) {
        fleet::InventoryDevice& d = devices[static_cast<size_t>(i)];
        d.kind = i % 4 == 0 ? SetupKind::kTx : SetupKind::kRx;
        d.address = Ipv4{10, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250), 7};
        d.scanName = "Device " + std::to_string((i * 7919) % kDevices);
        d.settings["groupId"] = int64_t{i % 37};
        d.settings["dhcpMode"] = int64_t{i % 2};
        d.settings["macAddress"] =
            MacAddress{0x00, 0x1b, 0x2c, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        d.settings["rxFirmwareVersion"] = std::string("2.") + std::to_string(i % 9);
        d.settings["txFirmwareVersion"] = std::string("3.") + std::to_string(i % 5);
        d.status.read = true;
        // Receivers follow transmitters all over the site (every fourth device is one).
        const auto followed = static_cast<unsigned>((i * 13 % kDevices) & ~3);
        d.status.txIp = Ipv4{10, uint8_t(followed / 250), uint8_t(followed % 250), 7};
        d.online = true;
        // A round's reads end over half a minute.
        d.lastSeen = std::chrono::system_clock::now() - std::chrono::seconds(i % 30);
    }
    return devices;
}

using Steady = std::chrono::steady_clock;

// The mean time of one operation, in frames.
void ReportFrames(benchmark::State& state, Steady::duration measured) {
    const double seconds = std::chrono::duration<double>(measured).count();
    state.counters["frames"] = seconds / static_cast<double>(state.iterations()) / kFrameSeconds;
}

void BM_FullStatusRefresh(benchmark::State& state) {
    DeviceTableModel model;
    DeviceFilter filter;
    filter.setSourceModel(&model);
    model.Reset(Site());
    filter.sort(static_cast<int>(fleet::DeviceColumn::kLastSeen), Qt::AscendingOrder);
    std::vector<fleet::InventoryDevice> next = model.Devices();
    int round = 0;
    Steady::duration measured{};
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        for (auto& d : next) {
            d.status.lanStatus = round % 2;
            d.status.videoLockMode = (round + 1) % 2;
            d.lastSeen = *d.lastSeen + std::chrono::seconds(1);
        }
        std::vector<fleet::InventoryDevice> copy = next;
        state.ResumeTiming();
        const auto start = Steady::now();
        model.Refresh(std::move(copy));
        benchmark::DoNotOptimize(filter.rowCount());
        measured += Steady::now() - start;
    }
    ReportFrames(state, measured);
}
BENCHMARK(BM_FullStatusRefresh)->Unit(benchmark::kMillisecond);

void BM_SortByColumn(benchmark::State& state) {
    DeviceTableModel model;
    DeviceFilter filter;
    filter.setSourceModel(&model);
    model.Reset(Site());
    const int columns[] = {static_cast<int>(fleet::DeviceColumn::kName),
                           static_cast<int>(fleet::DeviceColumn::kAddress),
                           static_cast<int>(fleet::DeviceColumn::kFirmware),
                           static_cast<int>(fleet::DeviceColumn::kGroupId)};
    size_t i = 0;
    const auto start = Steady::now();
    for (auto _ : state) {
        const int column = columns[i % 4];
        filter.sort(column, (i / 4) % 2 == 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
        benchmark::DoNotOptimize(filter.index(0, column).data());
        ++i;
    }
    ReportFrames(state, Steady::now() - start);
}
BENCHMARK(BM_SortByColumn)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kora

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
