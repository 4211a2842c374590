// Sorting a registry list at the end of a scan: 5,000 devices filed in reply order.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "discovery/DeviceRegistry.h"

namespace {

kora::DeviceList RandomList(int count) {
    std::mt19937 rng(7);
    kora::DeviceList list;
    for (int k = 0; k < count; ++k) {
        kora::DeviceInfo info{};
        // Names as installers give them: a shared prefix, then a number.
        char name[33];
        std::snprintf(name, sizeof name, "NX51E-Tx-%05u", unsigned(rng() % 100000));
        std::memcpy(info.deviceName.data(), name, std::strlen(name));
        info.deviceIp = {10, uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        info.infoWord1 = uint16_t(rng());
        info.infoWord2 = uint16_t(rng() % 4);
        info.deviceKind = kora::kKindTx;
        kora::AppendDevice(list, info);
    }
    return list;
}

void BM_SortDeviceList(benchmark::State& state) {
    const kora::DeviceList unsorted = RandomList(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        kora::DeviceList list = unsorted;
        state.ResumeTiming();
        kora::SortDeviceList(list);
        benchmark::DoNotOptimize(list.items.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortDeviceList)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
