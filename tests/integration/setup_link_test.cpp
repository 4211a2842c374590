// The setup logic over the real link against the simulator on loopback: the read orders and
// the writes as they go over the wire, per-field read failures, and Update's first failure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/DeviceText.h"
#include "config/SetupRead.h"
#include "config/SetupUpdate.h"
#include "discovery/DeviceRegistry.h"
#include "tests/support/loopback_bed.h"
#include "tests/support/setting_values_view.h"

namespace kora {
namespace {

using test::LoopbackBed;
using testing::Address;
using testing::DeviceTextOf;
using testing::Integer;
using testing::IpSetupOf;

// Runs reads and updates through a Device and checks them from two sides: the values handed back,
// and what the simulator logged or now holds in its device state. Codes reduces the log to its TCP
// command codes in log order and drops entries of other protocols, so one vector comparison pins
// both which requests went out and their sequence. The log keeps growing across calls, so a test
// that has already talked to a device clears it before the step it wants to examine.
std::vector<int> Codes(sim::Simulator& simulator) {
    std::vector<int> codes;
    for (const auto& e : simulator.Log()) {
        if (e.proto == "tcp")
            codes.push_back(e.code);
    }
    return codes;
}

class SetupOverLink : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bed.Ready()) << bed.Error(); }

    // Must stay declared before tx and rx: members are initialised in declaration order, and both
    // initialisers call into bed.
    LoopbackBed bed;
    Device tx{bed.link(), bed.Tx(), SetupKind::kTx};
    Device rx{bed.link(), bed.Rx(), SetupKind::kRx};
};

TEST_F(SetupOverLink, TxReadGoesOutInThePagesOrderAndMatchesTheDevice) {
    SettingValues setup;
    ASSERT_EQ(ReadTxSetup(tx, setup), 0);
    // The whole sequence is pinned, so adding, dropping or reordering a read in ReadTxSetup means
    // changing this list. Code 265 appears three times, at indices 5 to 7, and only its payload
    // byte (00, 01, 02) tells those requests apart.
    EXPECT_EQ(Codes(bed.simulator()),
              (std::vector<int>{31, 21, 25, 19, 23, 265, 265, 265, 267, 269, 27, 271}));
    const std::vector<std::string> requests = test::TcpRequests(bed.simulator());
    EXPECT_EQ(requests[5], "265:00");
    EXPECT_EQ(requests[6], "265:01");
    EXPECT_EQ(requests[7], "265:02");

    const sim::DeviceState device = *bed.simulator().Device(bed.Tx());
    EXPECT_EQ(DeviceTextOf(setup, "deviceName"), device.name);
    EXPECT_EQ(Integer(setup, "groupId"), device.groupId);
    EXPECT_EQ(Integer(setup, "uartBaudrate"), device.baudRate);
    EXPECT_EQ(Integer(setup, "fHdKBitrate"), device.bitrateKbps[0]);
    EXPECT_EQ(Integer(setup, "sdKBitrate"), device.bitrateKbps[2]);
    EXPECT_EQ(Integer(setup, "hdDownscaleMode"), device.hdDownscale);
    EXPECT_EQ(testing::Mac(setup, "macAddress"), device.mac);
    ASSERT_TRUE(IpSetupOf(setup).has_value());
    EXPECT_EQ(IpSetupOf(setup)->ipAddress, device.configured.address);
    // Unlike deviceName, this value is decoded from a 32-byte field before it is compared.
    const auto encoder = DeviceTextOf(setup, "encoderFirmwareVersion");
    ASSERT_TRUE(encoder.has_value());
    EXPECT_EQ(DecodeDeviceText(encoder->data(), 32), device.encoderFirmwareVersion);
}

TEST_F(SetupOverLink, RxReadGoesOutInThePagesOrder) {
    SettingValues setup;
    ASSERT_EQ(ReadRxSetup(rx, setup), 0);
    EXPECT_EQ(Codes(bed.simulator()),
              (std::vector<int>{21, 25, 19, 23, 261, 27, 31, 263, 267, 269}));
    const sim::DeviceState device = *bed.simulator().Device(bed.Rx());
    EXPECT_EQ(Integer(setup, "screenMode"), device.screenMode);
    EXPECT_EQ(Integer(setup, "osdMode"), device.osdMode);
    EXPECT_EQ(Address(setup, "txIp"), bed.Tx());  // same group ID as the transmitter
}

// A reply too short for its decoder fails that read alone; the others still go out.
TEST_F(SetupOverLink, ShortReplyLeavesOnlyThatFieldNotRead) {
    ASSERT_TRUE(bed.simulator().SetReplyOverride(bed.Tx(), 19, {0x00, 0x01}));
    ASSERT_TRUE(bed.simulator().SetReplyOverride(bed.Tx(), 25, {0x01}));  // status byte 1
    SettingValues setup;
    // The result counts the reads that failed: two replies are spoiled, so 2, where a complete
    // read gives 0.
    EXPECT_EQ(ReadTxSetup(tx, setup), 2);
    // Twelve is the length of the full Tx sequence, so a failed read is neither repeated nor does
    // it cut the sequence short.
    EXPECT_EQ(Codes(bed.simulator()).size(), 12u);
    EXPECT_FALSE(setup.contains("groupId"));
    EXPECT_FALSE(IpSetupOf(setup).has_value());
    EXPECT_TRUE(setup.contains("uartBaudrate"));
    EXPECT_TRUE(setup.contains("txFirmwareVersion"));
}

TEST_F(SetupOverLink, UpdateWritesOnlyTheRowsThatDifferThenTheReadShowsThem) {
    Device device(bed.link(), bed.Tx(), SetupKind::kTx);
    SettingValues read;
    ASSERT_EQ(ReadTxSetup(device, read), 0);
    // Drops the requests of the read above, so that requests[0] below is the first write.
    bed.simulator().ClearLog();

    // 258 is 0x0102: its two bytes differ, so a swapped byte order would show up on the wire.
    SettingValues wanted{{"groupId", int64_t{258}},
                         {"hdDownscaleMode", int64_t{2}},
                         {"uartBaudrate", read.at("uartBaudrate")},  // unchanged: not written
                         {"ipAddress", read.at("ipAddress")},
                         {"netmask", read.at("netmask")},
                         {"gateway", Ipv4{127, 0, 0, 9}},
                         {"deviceName", std::string("Stage left")}};
    const UpdateOutcome outcome = RunUpdate(device, SetupKind::kTx, read, wanted);
    EXPECT_EQ(outcome.writtenRows, (std::vector<int>{4, 6, 10, 12}));
    const std::vector<std::string> requests = test::TcpRequests(bed.simulator());
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], "5:0102");
    EXPECT_EQ(requests[1], "263:0102");
    EXPECT_EQ(requests[2].substr(0, 2), "3:");
    EXPECT_EQ(requests[2].substr(requests[2].size() - 8), "7F000009");
    // "Stage left" is 10 bytes, or 20 hex digits; the 44 zeros are 22 more bytes, which pad the
    // name to 32.
    EXPECT_EQ(requests[3], "29:" + std::string("5374616765206C656674") + std::string(44, '0'));

    // Read into an empty set, so the values below can only come from the device.
    SettingValues again;
    ASSERT_EQ(ReadTxSetup(device, again), 0);
    EXPECT_EQ(Integer(again, "groupId"), 258);
    EXPECT_EQ(Integer(again, "hdDownscaleMode"), 2);
    EXPECT_EQ(Address(again, "gateway"), (Ipv4{127, 0, 0, 9}));
    EXPECT_EQ(SettingText(again.at("deviceName")), "Stage left");
}

// The first write that fails ends Update: nothing after it goes out.
TEST_F(SetupOverLink, UpdateStopsAtTheFirstFailedWrite) {
    Device device(bed.link(), bed.Rx(), SetupKind::kRx);
    SettingValues read;
    ASSERT_EQ(ReadRxSetup(device, read), 0);
    // Set only after the read, which needs replies to succeed.
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(), sim::Fault::NoReply()));
    bed.simulator().ClearLog();

    const SettingValues wanted{
        {"screenMode", int64_t{0}}, {"groupId", int64_t{9}}, {"osdMode", int64_t{2}}};
    const UpdateOutcome outcome = RunUpdate(device, SetupKind::kRx, read, wanted);
    EXPECT_EQ(outcome.failedRow, 2);
    EXPECT_STREQ(RxUpdateRowName(outcome.failedRow), "screenMode");
    EXPECT_TRUE(outcome.writtenRows.empty());
    // The single 257 shows that the failed write is not retried either.
    EXPECT_EQ(Codes(bed.simulator()), (std::vector<int>{257}));
}

TEST_F(SetupOverLink, StatusRoundsAndTheWaitForTheLinkAfterAReboot) {
    bed.simulator().WithDevice(bed.Rx(), [](sim::DeviceState& d) { d.hdcp = 1; });
    EXPECT_EQ(ReadRxStatus(rx), (DeviceStatus{true, 1, 1, 1, bed.Tx()}));
    // On the receiver 263 is a read, while the transmitter update above writes with it, so a code
    // has meaning only together with the device kind.
    EXPECT_EQ(Codes(bed.simulator()), (std::vector<int>{13, 17, 15, 263}));

    // A command the kind does not have is not sent at all.
    bed.simulator().ClearLog();
    EXPECT_EQ(rx.SetOutputPath(1), -1);
    // The empty log shows that the -1 was decided before any request left.
    EXPECT_TRUE(Codes(bed.simulator()).empty());

    ASSERT_EQ(tx.Reboot(), 0);
    EXPECT_TRUE(WaitForLinkUp(tx, bed.clock()));
    // A link that is up would also be found on a device that never restarted, so the counter
    // proves that the reboot took place, and just once.
    EXPECT_EQ(bed.simulator().Device(bed.Tx())->reboots, 1);
}

}  // namespace
}  // namespace kora
