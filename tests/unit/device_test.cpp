// The device handle over a scripted device: a command the device's kind lacks is never sent
// and says why, and a stopped device sends nothing.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "link/LinkError.h"
#include "tests/unit/setup_fake_device.h"

namespace kora {
namespace {

using testing::FakeSetupDevice;

struct KindCase {
    const char* name;
    SetupKind lacking;  // the kind without the command
    std::function<int(Device&)> call;
};

TEST(Device, CommandOfTheOtherKindFailsUnsent) {
    const KindCase cases[] = {
        {"SetVideoBitrate", SetupKind::kRx, [](Device& d) { return d.SetVideoBitrate(0, 1); }},
        {"GetOutputPath", SetupKind::kRx,
         [](Device& d) {
             int v = 0;
             return d.GetOutputPath(v);
         }},
        {"GetFirmwareVersions", SetupKind::kRx,
         [](Device& d) {
             DeviceText32 a{};
             DeviceText32 b{};
             return d.GetFirmwareVersions(a, b);
         }},
        {"SetScreenMode", SetupKind::kTx, [](Device& d) { return d.SetScreenMode(1); }},
        {"GetSourceTxIp", SetupKind::kTx,
         [](Device& d) {
             Ipv4 ip{};
             return d.GetSourceTxIp(ip);
         }},
        {"GetFirmwareVersion", SetupKind::kTx,
         [](Device& d) {
             DeviceText32 v{};
             return d.GetFirmwareVersion(v);
         }},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSetupDevice lacking(c.lacking);
        int hooked = 0;
        lacking.SetResultHook([&](int) { ++hooked; });
        EXPECT_EQ(c.call(lacking), -1);
        EXPECT_EQ(LastLinkError(), LinkError::kWrongKind);
        EXPECT_TRUE(lacking.calls.empty());
        EXPECT_EQ(hooked, 0);  // nothing went out, so there is no result to report

        FakeSetupDevice having(c.lacking == SetupKind::kTx ? SetupKind::kRx : SetupKind::kTx);
        EXPECT_EQ(c.call(having), 0);
        EXPECT_EQ(LastLinkError(), LinkError::kNone);
        EXPECT_EQ(having.calls.size(), 1u);
    }
}

TEST(Device, StoppedDeviceSendsNothingAndSaysSo) {
    StopSignal stop;
    testing::FakeDeviceChannel channel(SetupKind::kTx);
    Device device(channel, RealClock(), Ipv4{10, 0, 0, 5}, SetupKind::kTx, stop);
    uint16_t groupId = 0;
    ASSERT_EQ(device.GetGroupId(groupId), 0);
    EXPECT_EQ(groupId, channel.groupId);
    stop.Stop();
    EXPECT_EQ(device.GetGroupId(groupId), -1);
    EXPECT_EQ(LastLinkError(), LinkError::kStopped);
    EXPECT_EQ(channel.calls, (std::vector<std::string>{"19"}));
}

// The device's failure code reaches the caller as a reason of its own.
TEST(Device, FailureCodeIsTheReason) {
    FakeSetupDevice device;
    device.failing = {"5"};
    EXPECT_EQ(device.SetGroupId(258), -1);
    EXPECT_EQ(LastLinkError(), LinkError::kDeviceFailure);
    EXPECT_EQ(device.calls, (std::vector<std::string>{"5=258"}));
}

}  // namespace
}  // namespace kora
