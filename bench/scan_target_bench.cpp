// A scan whose target is a whole /16 with 5,000 devices answering in it (one simulator on
// loopback serves them all from 127.77.0.1 on; a query to any other host of the range goes
// unanswered, as on a routed network): every host of the range is asked by unicast
// at the default rate, 2,000 queries a second, so the rate alone makes the scan last
// 65,534 / 2,000 = 32.8 s. `scan_s` is the scan's time and `ratio` that time over the rate's
// bound (about 1: the scan costs what its rate allows and no more); `filed` is the devices the
// registry holds afterwards (all 5,000, or the run is marked as an error). The memory per
// device is what the registry holds for one record (its list and its duplicate index) and
// what the inventory holds for a device read whole (settings and status), from the heap in
// use before and after each is built. One run: the scan is long by design.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/Scan.h"
#include "discovery/ScanTargets.h"
#include "fleet/Inventory.h"
#include "link/FrameCodec.h"
#include "link/Link.h"
#include "sim/Simulator.h"

namespace kora {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kDevices = 5000;
constexpr const char* kTarget = "127.77.0.0/16";
constexpr Ipv4 kFirstDevice{127, 77, 0, 1};
// Devices read whole for the inventory's figure.
constexpr size_t kReadSample = 100;

size_t HeapInUse() {
    return mallinfo2().uordblks;
}

// The simulated site and a link on the real clock (the rate bound is real time).
struct Site {
    std::unique_ptr<sim::Simulator> simulator;
    std::unique_ptr<Link> link;
    std::string error;

    Site() {
        sim::SimOptions options;
        options.txCount = kDevices / 2;
        options.rxCount = kDevices - kDevices / 2;
        options.firstAddress = kFirstDevice;
        options.tcpPort = 0;
        options.udpPort = 0;
        options.keepLog = false;
        options.strayQueriesReachAll = false;  // the hosts of the range without a device are empty
        simulator = std::make_unique<sim::Simulator>(options);
        if (!simulator->Start(&error)) {
            return;
        }
        LinkEndpoints endpoints;
        endpoints.hostTcpPort = 0;
        endpoints.hostUdpPort = 0;
        endpoints.deviceTcpPort = simulator->TcpPort();
        endpoints.deviceUdpPort = simulator->UdpPort();
        endpoints.bindAddress = {127, 0, 0, 1};
        endpoints.fixedSystemIp = Ipv4{127, 0, 0, 1};
        endpoints.scanDestination = Ipv4{127, 0, 0, 1};
        link = std::make_unique<Link>(endpoints, NullSink());
        link->NetworkInit();
        link->InitFrameParsers(kDefaultStaleLimit);
        for (const std::string& problem : link->StartupProblems()) {
            error += problem + "; ";
        }
    }
};

// The heap a registry holds for `records`, filed as a scan files them.
size_t RegistryBytes(const std::vector<DeviceInfo>& records) {
    const size_t before = HeapInUse();
    auto db = std::make_unique<DeviceInfoDb>();
    for (const DeviceInfo& record : records) {
        db->AddScannedDevice(record);
    }
    db->SortDeviceLists();
    const size_t after = HeapInUse();
    return after > before ? after - before : 0;
}

// The heap an inventory holds for `devices`: a copy of them is made and measured.
size_t InventoryBytes(const std::vector<fleet::InventoryDevice>& devices) {
    const size_t before = HeapInUse();
    auto copy = std::make_unique<std::vector<fleet::InventoryDevice>>(devices);
    const size_t after = HeapInUse();
    return after > before ? after - before : 0;
}

void BM_ScanTargetSlash16(benchmark::State& state) {
    Site site;
    if (!site.error.empty()) {
        state.SkipWithError(site.error.c_str());
        return;
    }
    ScanOptions options;
    options.broadcast = false;  // nothing leaves loopback
    options.targets.push_back(*ParseScanTarget(kTarget));
    const double bound = static_cast<double>(options.targets.front().HostCount()) /
                         static_cast<double>(options.queriesPerSecond);

    double seconds = 0;
    std::vector<DeviceInfo> records;
    for (auto _ : state) {
        DeviceInfoDb db;
        StopSignal stop;
        const auto start = Steady::now();
        ScanDevices(*site.link, db, ScanScope::All, 0, &stop, options);
        seconds = std::chrono::duration<double>(Steady::now() - start).count();
        state.SetIterationTime(seconds);
        DeviceList tx;
        DeviceList rx;
        db.CopyDeviceList(kKindTx, &tx);
        db.CopyDeviceList(kKindRx, &rx);
        records = tx.items;
        records.insert(records.end(), rx.items.begin(), rx.items.end());
    }

    // A sample of devices read whole, half of each kind, as the inventory reads them.
    std::vector<fleet::InventoryDevice> read;
    StopSignal stop;
    for (size_t i = 0; i < records.size() && read.size() < kReadSample;
         i += records.size() / kReadSample) {
        fleet::InventoryDevice device;
        device.kind = SetupKindOf(records[i].deviceKind);
        device.address = records[i].deviceIp;
        fleet::ReadInventoryDevice(*site.link, device, stop);
        read.push_back(std::move(device));
    }
    size_t unread = 0;
    for (const auto& device : read) {
        unread += device.problem.empty() ? 0 : 1;
    }

    const auto filed = static_cast<double>(records.size());
    state.counters["scan_s"] = seconds;
    state.counters["bound_s"] = bound;
    state.counters["ratio"] = seconds / bound;
    state.counters["filed"] = filed;
    state.counters["registry_B/device"] =
        filed > 0 ? static_cast<double>(RegistryBytes(records)) / filed : 0;
    const auto sampled = static_cast<double>(read.size());
    state.counters["inventory_B/device"] =
        read.empty() ? 0 : static_cast<double>(InventoryBytes(read)) / sampled;
    if (records.size() != static_cast<size_t>(kDevices)) {
        state.SkipWithError("the scan filed fewer devices than answer");
    } else if (read.size() != kReadSample || unread != 0) {
        state.SkipWithError("a device of the sample was not read whole");
    }
}
// One run: the scan lasts as long as its rate allows, half a minute.
BENCHMARK(BM_ScanTargetSlash16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kora

BENCHMARK_MAIN();
