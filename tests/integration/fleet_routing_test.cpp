// Routing a receiver to a transmitter against simulated devices on loopback (fast clock): the
// group ID goes to that receiver only, and the read-back decides "confirmed".

#include <gtest/gtest.h>

#include <vector>

#include "common/StopSignal.h"
#include "config/SetupFormat.h"
#include "fleet/Routing.h"
#include "tests/support/loopback_bed.h"

namespace kora::fleet {
namespace {

// Two transmitters (127.0.0.2 in group 1, .3 in group 5) and two receivers (.4, .5).
class FleetRouting : public ::testing::Test {
protected:
    FleetRouting() : bed(Options()) {}

    static test::LoopbackOptions Options() {
        test::LoopbackOptions options;
        options.txCount = 2;
        options.rxCount = 2;
        return options;
    }

    void SetUp() override {
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        ASSERT_TRUE(
            bed.simulator().WithDevice(bed.Tx(1), [](sim::DeviceState& d) { d.groupId = 5; }));
        bed.simulator().ClearLog();
    }

    // Writes (command 5) each device took, as device and group ID.
    std::vector<std::pair<Ipv4, int>> GroupWrites() {
        std::vector<std::pair<Ipv4, int>> writes;
        for (const sim::LogEntry& e : bed.simulator().Log()) {
            if (e.proto == "tcp" && e.code == 5 && e.payload.size() >= 2) {
                writes.emplace_back(e.device, e.payload[0] << 8 | e.payload[1]);
            }
        }
        return writes;
    }

    test::LoopbackBed bed;
    StopSignal stop;
};

TEST_F(FleetRouting, ARouteWritesTheTransmittersGroupToThatReceiverOnlyAndIsConfirmed) {
    const RouteResult result =
        RouteReceiver(bed.link(), bed.Rx(1), bed.Tx(1), 5, stop, bed.clock());
    EXPECT_TRUE(result.written);
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(result.detail, "confirmed");
    EXPECT_EQ(result.following, bed.Tx(1));
    const std::vector<std::pair<Ipv4, int>> expected = {{bed.Rx(1), 5}};
    EXPECT_EQ(GroupWrites(), expected);
    EXPECT_EQ(bed.simulator().Device(bed.Rx(0))->groupId, 1);
}

TEST_F(FleetRouting, AReceiverThatFollowsAnotherTransmitterIsNotConfirmed) {
    // Group 1 belongs to the first transmitter, so routing "to the second" with it cannot
    // be confirmed: the read-back names the first.
    const RouteResult result =
        RouteReceiver(bed.link(), bed.Rx(0), bed.Tx(1), 1, stop, bed.clock());
    EXPECT_TRUE(result.written);
    EXPECT_FALSE(result.confirmed);
    EXPECT_EQ(result.following, bed.Tx(0));
    EXPECT_EQ(result.detail, "not confirmed: follows " + FormatIpv4(bed.Tx(0)));
}

// A route is a plan of one row: a receiver whose group ID is no longer the one shown is
// refused in the words of a stale plan, and nothing is written.
TEST_F(FleetRouting, AReceiverWhoseGroupChangedSinceItWasShownIsNotWritten) {
    ASSERT_TRUE(bed.simulator().WithDevice(bed.Rx(1), [](sim::DeviceState& d) { d.groupId = 9; }));
    const RouteResult stale = RouteReceiver(bed.link(), bed.Rx(1), bed.Tx(1), 5, stop, bed.clock(),
                                            kRouteConfirmWait, std::nullopt, 1);
    EXPECT_FALSE(stale.written);
    EXPECT_EQ(stale.detail, "group ID not written: stale: groupId was 1, now 9");
    EXPECT_TRUE(GroupWrites().empty());
    EXPECT_EQ(bed.simulator().Device(bed.Rx(1))->groupId, 9);

    const RouteResult fresh = RouteReceiver(bed.link(), bed.Rx(1), bed.Tx(1), 5, stop, bed.clock(),
                                            kRouteConfirmWait, std::nullopt, 9);
    EXPECT_TRUE(fresh.written);
    EXPECT_TRUE(fresh.confirmed) << fresh.detail;
}

TEST_F(FleetRouting, ASilentReceiverIsReportedWithTheReasonAndNotWaitedFor) {
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(0), "no-reply"));
    const RouteResult result =
        RouteReceiver(bed.link(), bed.Rx(0), bed.Tx(1), 5, stop, bed.clock());
    EXPECT_FALSE(result.written);
    EXPECT_FALSE(result.confirmed);
    EXPECT_EQ(result.detail.rfind("group ID not written: ", 0), 0u) << result.detail;
}

}  // namespace
}  // namespace kora::fleet
