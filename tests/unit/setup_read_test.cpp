// The settings reads and the status round of both setup pages, against a scripted device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "config/SetupRead.h"
#include "setup_fake_device.h"
#include "tests/support/setting_values_view.h"

namespace kora {
namespace {

using testing::DeviceTextOf;
using testing::FakeSetupDevice;
using testing::Integer;
using testing::IpSetupOf;
using Calls = std::vector<std::string>;

// Entries are the keys the fake channel records. The three 265 reads differ only in the class they
// ask for.
const Calls kTxReadOrder = {"31",    "21",    "25",  "19",  "23", "265:0",
                            "265:1", "265:2", "267", "269", "27", "271"};
const Calls kRxReadOrder = {"21", "25", "19", "23", "261", "27", "31", "263", "267", "269"};

// The fields of `all` that hold a value, in that order; "ipSetup" stands for the three
// addresses that command 25 reads together.
std::vector<std::string> ReadFields(const SettingValues& s, const std::vector<std::string>& all) {
    // The result follows the order of `all`, not that of the map, so it can be compared directly
    // with the lists below.
    std::vector<std::string> f;
    for (const std::string& name : all) {
        if (name == "ipSetup" ? IpSetupOf(s).has_value() : s.contains(name)) {
            f.push_back(name);
        }
    }
    return f;
}

// Takes `all` by value, so the shared constants stay whole. A name that is not in the list is
// ignored.
std::vector<std::string> Without(std::vector<std::string> all,
                                 const std::vector<std::string>& gone) {
    for (const auto& g : gone) {
        std::erase(all, g);
    }
    return all;
}

// Fourteen names for sixteen values, since "ipSetup" counts for three; the size check in the full
// read rests on this.
const std::vector<std::string> kAllTxFields = {
    "deviceName", "dhcpMode",   "ipSetup",           "uartBaudrate",          "fHdKBitrate",
    "hdKBitrate", "sdKBitrate", "outputPath",        "fHdDownscaleMode",      "hdDownscaleMode",
    "groupId",    "macAddress", "txFirmwareVersion", "encoderFirmwareVersion"};
const std::vector<std::string> kAllRxFields = {
    "deviceName", "dhcpMode", "ipSetup", "uartBaudrate", "txIp",
    "screenMode", "groupId",  "osdMode", "macAddress",   "rxFirmwareVersion"};

TEST(ReadTxSetup, SendsTheTwelveReadsInOrderAndFillsEveryField) {
    FakeSetupDevice device;
    // These differ from the fake's defaults, so the checks below see what this device answered.
    // The two downscale modes, 0 and 2, also differ from each other, which would reveal swapped
    // bytes.
    device.baud = 9600;
    device.bitrate[1] = 1234;
    device.hdDownscale = 2;
    SettingValues setup;
    EXPECT_EQ(ReadTxSetup(device, setup), 0);
    EXPECT_EQ(device.calls, kTxReadOrder);
    EXPECT_EQ(ReadFields(setup, kAllTxFields), kAllTxFields);
    EXPECT_EQ(setup.size(), 16u);  // nothing besides them
    EXPECT_EQ(DeviceTextOf(setup, "deviceName"), device.name);
    EXPECT_EQ(Integer(setup, "uartBaudrate"), 9600);
    EXPECT_EQ(Integer(setup, "hdKBitrate"), 1234);
    EXPECT_EQ(Integer(setup, "fHdDownscaleMode"), 0);
    EXPECT_EQ(Integer(setup, "hdDownscaleMode"), 2);
    EXPECT_EQ(IpSetupOf(setup), device.ipSetup);
    EXPECT_EQ(DeviceTextOf(setup, "encoderFirmwareVersion"), device.encoderVersion);
}

TEST(ReadRxSetup, SendsTheTenReadsInOrderAndFillsEveryField) {
    FakeSetupDevice device(SetupKind::kRx);
    device.osdMode = 2;
    device.screenMode = 0;
    SettingValues setup;
    EXPECT_EQ(ReadRxSetup(device, setup), 0);
    EXPECT_EQ(device.calls, kRxReadOrder);
    EXPECT_EQ(ReadFields(setup, kAllRxFields), kAllRxFields);
    EXPECT_EQ(setup.size(), 12u);  // nothing besides them
    EXPECT_EQ(Integer(setup, "osdMode"), 2);
    EXPECT_EQ(Integer(setup, "screenMode"), 0);
    EXPECT_EQ(testing::Address(setup, "txIp"), device.sourceTx);
    EXPECT_EQ(DeviceTextOf(setup, "rxFirmwareVersion"), device.rxVersion);
}

// A request in the form `failing` takes, with the fields that must stay empty when it fails.
struct FailedRead {
    std::string command;
    std::vector<std::string> emptyFields;
};

class TxFailedRead : public ::testing::TestWithParam<FailedRead> {};

// A failed read leaves exactly its own fields empty; every later read still goes out.
TEST_P(TxFailedRead, LeavesOnlyItsFieldsEmpty) {
    FakeSetupDevice device;
    device.failing = {GetParam().command};
    SettingValues setup;
    // The result counts failed requests, not lost fields: for 269 and 271 it is still 1 although
    // two fields stay empty.
    EXPECT_EQ(ReadTxSetup(device, setup), 1);
    EXPECT_EQ(device.calls, kTxReadOrder);
    EXPECT_EQ(ReadFields(setup, kAllTxFields), Without(kAllTxFields, GetParam().emptyFields));
}

INSTANTIATE_TEST_SUITE_P(
    EachRead, TxFailedRead,
    ::testing::Values(FailedRead{"31", {"deviceName"}}, FailedRead{"21", {"dhcpMode"}},
                      FailedRead{"25", {"ipSetup"}}, FailedRead{"19", {"groupId"}},
                      FailedRead{"23", {"uartBaudrate"}}, FailedRead{"265:0", {"fHdKBitrate"}},
                      FailedRead{"265:1", {"hdKBitrate"}}, FailedRead{"265:2", {"sdKBitrate"}},
                      FailedRead{"267", {"outputPath"}},
                      FailedRead{"269", {"fHdDownscaleMode", "hdDownscaleMode"}},
                      FailedRead{"27", {"macAddress"}},
                      FailedRead{"271", {"txFirmwareVersion", "encoderFirmwareVersion"}}));

class RxFailedRead : public ::testing::TestWithParam<FailedRead> {};

// The same rule as for the transmitter, with the receiver's own order and fields.
TEST_P(RxFailedRead, LeavesOnlyItsFieldsEmpty) {
    FakeSetupDevice device(SetupKind::kRx);
    device.failing = {GetParam().command};
    SettingValues setup;
    EXPECT_EQ(ReadRxSetup(device, setup), 1);
    EXPECT_EQ(device.calls, kRxReadOrder);
    EXPECT_EQ(ReadFields(setup, kAllRxFields), Without(kAllRxFields, GetParam().emptyFields));
}

INSTANTIATE_TEST_SUITE_P(
    EachRead, RxFailedRead,
    ::testing::Values(FailedRead{"21", {"dhcpMode"}}, FailedRead{"25", {"ipSetup"}},
                      FailedRead{"19", {"groupId"}}, FailedRead{"23", {"uartBaudrate"}},
                      FailedRead{"261", {"screenMode"}}, FailedRead{"27", {"macAddress"}},
                      FailedRead{"31", {"deviceName"}}, FailedRead{"263", {"txIp"}},
                      FailedRead{"267", {"osdMode"}}, FailedRead{"269", {"rxFirmwareVersion"}}));

// A value read from the device shown before must not survive a failed read of the next one.
TEST(ReadSetup, ForgetsTheValuesOfAnEarlierRead) {
    // Both maps are filled by a full read first; without that, finding them empty at the end would
    // prove nothing.
    FakeSetupDevice firstTx;
    SettingValues tx;
    ASSERT_EQ(ReadTxSetup(firstTx, tx), 0);
    FakeSetupDevice firstRx(SetupKind::kRx);
    SettingValues rx;
    ASSERT_EQ(ReadRxSetup(firstRx, rx), 0);

    FakeSetupDevice silentTx;
    FakeSetupDevice silentRx(SetupKind::kRx);
    for (FakeSetupDevice* silent : {&silentTx, &silentRx}) {
        // The keys of both kinds together. Those a device is never asked for have no effect, so
        // one list serves both.
        silent->failing = {"31",    "21",  "25",  "19", "23",  "265:0", "265:1",
                           "265:2", "267", "269", "27", "271", "261",   "263"};
    }
    // Each of the twelve requests fails, and the map ends up empty instead of keeping what the
    // first device gave.
    EXPECT_EQ(ReadTxSetup(silentTx, tx), 12);
    EXPECT_EQ(tx, SettingValues{});
    EXPECT_EQ(ReadRxSetup(silentRx, rx), 10);
    EXPECT_EQ(rx, SettingValues{});
}

TEST(ReadSetup, StopEndsTheSequenceBetweenReads) {
    FakeSetupDevice device;
    StopSignal stop;
    // The stop comes while the fourth request, 19, is being answered. That exchange still
    // completes, so groupId is filled, and the eight reads not sent count as failed: 12 - 4 = 8.
    device.onCall = [&](const std::string& call) {
        if (call == "19")
            stop.Stop();
    };
    SettingValues tx;
    EXPECT_EQ(ReadTxSetup(device, tx, &stop), 8);
    EXPECT_EQ(device.calls, (Calls{"31", "21", "25", "19"}));
    EXPECT_EQ(ReadFields(tx, kAllTxFields),
              (std::vector<std::string>{"deviceName", "dhcpMode", "ipSetup", "groupId"}));

    device.calls.clear();
    SettingValues rx;
    // The signal is still set, so not one request goes out and all ten reads count as failed. That
    // this device is a transmitter therefore does not matter.
    EXPECT_EQ(ReadRxSetup(device, rx, &stop), 10);
    EXPECT_TRUE(device.calls.empty());
    EXPECT_EQ(rx, SettingValues{});
}

TEST(ReadStatus, TxChainsLinkVideoLockHdcp) {
    FakeSetupDevice device;
    // Link, lock and HDCP get three different values, so a mix-up between the fields would show.
    // HDCP is asked last, with 15 after 17.
    device.linkStatus = 2;
    device.videoLock = 1;
    device.hdcp = 3;
    DeviceStatus status = ReadTxStatus(device);
    EXPECT_EQ(device.calls, (Calls{"13", "17", "15"}));
    // A transmitter has no source to report, so the address stays all zero.
    EXPECT_EQ(status, (DeviceStatus{true, 2, 1, 3, {}}));
}

TEST(ReadStatus, RxAddsTheSourceTransmitter) {
    FakeSetupDevice device(SetupKind::kRx);
    DeviceStatus status = ReadRxStatus(device);
    EXPECT_EQ(device.calls, (Calls{"13", "17", "15", "263"}));
    EXPECT_EQ(status, (DeviceStatus{true, 1, 1, 0, device.sourceTx}));
}

// The first failure ends the round and every value reads 0, as the status threads show it.
TEST(ReadStatus, FirstFailureEndsTheRoundWithAllZero) {
    // The requests each kind gets to send before the round ends, the failing one included.
    struct Case {
        std::string failing;
        Calls txCalls;
        Calls rxCalls;
    };
    const Case cases[] = {
        {"13", {"13"}, {"13"}},
        {"17", {"13", "17"}, {"13", "17"}},
        {"15", {"13", "17", "15"}, {"13", "17", "15"}},
        {"263", {"13", "17", "15"}, {"13", "17", "15", "263"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeSetupDevice txDevice;
        FakeSetupDevice rxDevice(SetupKind::kRx);
        for (FakeSetupDevice* device : {&txDevice, &rxDevice}) {
            // HDCP is 0 by default while link and lock are 1. With all three at 1, a zero can only
            // come from the failure and not from the device's answers.
            device->hdcp = 1;
            device->failing = {c.failing};
        }
        DeviceStatus tx = ReadTxStatus(txDevice);
        EXPECT_EQ(txDevice.calls, c.txCalls);
        // A transmitter does not ask 263, so that failure leaves its round complete, while the
        // receiver loses the whole round at its last request.
        EXPECT_EQ(tx, c.failing == "263" ? (DeviceStatus{true, 1, 1, 1, {}}) : DeviceStatus{});
        EXPECT_EQ(ReadRxStatus(rxDevice), DeviceStatus{});
        EXPECT_EQ(rxDevice.calls, c.rxCalls);
    }
}

TEST(WaitForLinkUp, AsksOnceASecondUntilTheLinkIsOne) {
    Clock clock(1000.0);
    FakeSetupDevice device;
    // After these three the fake answers its linkStatus, 1, so the fourth request ends the wait.
    // The 2 in the middle shows that a nonzero link status is not enough.
    device.linkAnswers = {0, 2, 0};
    auto start = clock.Now();
    EXPECT_TRUE(WaitForLinkUp(device, clock));
    EXPECT_EQ(device.calls, (Calls{"13", "13", "13", "13"}));
    // Four requests have three pauses of a second between them, hence at least 3000 ms by this
    // clock.
    EXPECT_GE(clock.Now() - start, std::chrono::milliseconds(3000));
}

TEST(WaitForLinkUp, GivesUpAtItsBound) {
    Clock clock(200.0);
    FakeSetupDevice device;
    // A request that fails counts as a link that is not up: the wait goes on asking until its time
    // is over.
    device.failing = {"13"};
    auto start = clock.Now();
    EXPECT_FALSE(WaitForLinkUp(device, clock, std::chrono::milliseconds(120000)));
    auto waited = clock.Now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(120000));
    // A bound against waiting on, with room for a busy machine.
    EXPECT_LT(waited, std::chrono::milliseconds(180000));
    // Guards against a wait that asks once and then just lets the time pass.
    EXPECT_GT(device.calls.size(), 1u);
}

TEST(WaitForLinkUp, StopEndsTheWait) {
    Clock clock(100.0);
    FakeSetupDevice device;
    device.linkStatus = 0;
    StopSignal stop;
    // The request is recorded before this runs, so the size is 2 during the second one and the
    // stop falls there.
    device.onCall = [&](const std::string&) {
        if (device.calls.size() == 2)
            stop.Stop();
    };
    EXPECT_FALSE(WaitForLinkUp(device, clock, std::chrono::milliseconds(120000), &stop));
    // No third request follows the stop, and the wait returns false although the link never came
    // up and its two minutes are not the reason.
    EXPECT_EQ(device.calls.size(), 2u);
}

}  // namespace
}  // namespace kora
