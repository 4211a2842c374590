// Exchanges with many devices at once, against the simulator: silent devices cost only their
// own threads, every device answers for itself, and no device ever sees two requests at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/DeviceCommands.h"
#include "tests/support/loopback_bed.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using test::LoopbackBed;
using test::LoopbackOptions;

// A full reply wait: 9 polls of a receive wait plus a 100 ms pause each.
constexpr auto kFullWait = 9 * 1100ms;

struct DeviceRead {
    int groupResult = 99;
    uint16_t groupId = 0;
    int nameResult = 99;
    DeviceText32 name{};
};

TEST(ParallelExchanges, SilentDevicesCostOneWaitNotOneEach) {
    constexpr size_t kDevices = 20;
    LoopbackOptions options;
    options.txCount = kDevices;
    options.rxCount = 0;
    LoopbackBed bed(options);
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    std::vector<bool> silent(kDevices, false);
    for (size_t i = 0; i < kDevices; ++i) {
        bed.simulator().WithDevice(
            bed.Tx(i), [i](sim::DeviceState& d) { d.groupId = static_cast<uint16_t>(100 + i); });
        if (i % 4 == 1) {  // five of the twenty
            silent[i] = true;
            ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(i), "no-reply"));
        }
    }

    // Each device on a thread of its own: its group ID, then (when it answered) its name.
    std::vector<DeviceRead> reads(kDevices);
    const auto start = bed.clock().Now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kDevices; ++i) {
        threads.emplace_back([&, i] {
            DeviceRead& read = reads[i];
            read.groupResult = bed.commands().TxGetGroupId(bed.Tx(i), read.groupId);
            if (read.groupResult == 0) {
                read.nameResult = bed.commands().TxGetDeviceName(bed.Tx(i), read.name);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto took = bed.clock().Now() - start;

    for (size_t i = 0; i < kDevices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        if (silent[i]) {
            EXPECT_EQ(reads[i].groupResult, -1);
            continue;
        }
        EXPECT_EQ(reads[i].groupResult, 0);
        EXPECT_EQ(reads[i].groupId, 100 + i);
        ASSERT_EQ(reads[i].nameResult, 0);
        const std::string name(reinterpret_cast<const char*>(reads[i].name.data()));
        EXPECT_EQ(name, "KORA-TX-0" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1));
    }
    // One after another the five silent ones alone would take five whole waits.
    EXPECT_LT(took, kFullWait * 3 / 2);
    EXPECT_EQ(bed.simulator().OverlapCount(), 0u);
}

}  // namespace
}  // namespace kora
