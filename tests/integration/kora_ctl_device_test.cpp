// kora-ctl against simulated devices on loopback: what it prints, what it sends, and its exit
// status when a device or the link fails.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/DeviceText.h"
#include "tests/integration/kora_ctl_process.h"
#include "tests/support/link_loopback.h"

namespace kora {
namespace {

using Json = nlohmann::json;
using test::CtlBed;
using test::RunCtl;

// Runs kora-ctl against a simulated transmitter and receiver, and judges each run by its exit
// status, its two output streams and the TCP codes that the simulator logged. The fixture gives
// each test a new bed, and SetUp turns the bed's addresses into the text used as arguments. A test
// first changes a device's state or sets a fault, then runs the program and compares its output
// with the simulator. The log keeps growing over the runs of one test, so a test that judges a
// later run by its codes clears the log first.
class KoraCtlDevice : public ::testing::Test {
protected:
    // The skip comes before the check of the bed, so a tree without the program reports skipped
    // tests and not failures. After a skip the test body does not run, so tx and rx may stay
    // empty.
    void SetUp() override {
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        tx = FormatIpv4(bed.Tx());
        rx = FormatIpv4(bed.Rx());
    }

    // scanAt tells the bed where to aim the scan. Tests pass the device the command names, because
    // a command without --kind has to learn the kind from a scan.
    test::CtlRun Ctl(std::vector<std::string> args, const Ipv4& scanAt) {
        return RunCtl(bed.Args(std::move(args), scanAt));
    }

    // With exceptions off, malformed text gives a discarded value, so a check such as is_array
    // fails and can print the raw output.
    static Json Parse(const std::string& text) {
        return Json::parse(text, nullptr, /*allow_exceptions=*/false);
    }

    CtlBed bed;
    std::string tx;
    std::string rx;
};

TEST_F(KoraCtlDevice, ScanJsonListsTheDeviceThatAnswered) {
    const test::CtlRun run = Ctl({"scan", "--seconds", "0", "--json"}, bed.Rx());
    ASSERT_EQ(run.status, 0) << run.err;
    const Json list = Parse(run.out);
    ASSERT_TRUE(list.is_array()) << run.out;
    ASSERT_EQ(list.size(), 1u);
    const sim::DeviceState device = *bed.simulator().Device(bed.Rx());
    EXPECT_EQ(list[0]["kind"], "rx");
    EXPECT_EQ(list[0]["deviceName"], device.NameText());
    EXPECT_EQ(list[0]["deviceIp"], rx);
    // These three fields are checked for type or length only; their values are not compared with
    // the device.
    EXPECT_TRUE(list[0]["infoWord1"].is_number());
    EXPECT_TRUE(list[0]["infoWord2"].is_number());
    EXPECT_EQ(list[0]["infoBytes"].get<std::string>().size(), 6u);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST_F(KoraCtlDevice, InfoJsonHasTheFieldNamesAndTheDevicesValues) {
    const test::CtlRun run = Ctl({"info", tx, "--json"}, bed.Tx());  // kind from the scan
    ASSERT_EQ(run.status, 0) << run.err;
    const Json info = Parse(run.out);
    std::vector<std::string> keys;
    // This Json type keeps object keys sorted, so the comparison is alphabetical and does not
    // depend on the order in which kora-ctl prints them. A missing or an extra field fails it.
    for (const auto& item : info.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceName", "dhcpMode", "encoderFirmwareVersion",
                                              "fHdDownscaleMode", "fHdKBitrate", "gateway",
                                              "groupId", "hdDownscaleMode", "hdKBitrate",
                                              "ipAddress", "macAddress", "netmask", "outputPath",
                                              "sdKBitrate", "txFirmwareVersion", "uartBaudrate"}));
    const sim::DeviceState d = *bed.simulator().Device(bed.Tx());
    EXPECT_EQ(info["deviceName"], d.NameText());
    EXPECT_EQ(info["ipAddress"], FormatIpv4(d.configured.address));
    EXPECT_EQ(info["netmask"], FormatIpv4(d.configured.netmask));
    EXPECT_EQ(info["macAddress"], FormatMac(d.mac));
    EXPECT_EQ(info["groupId"], d.groupId);
    EXPECT_EQ(info["uartBaudrate"], d.baudRate);
    EXPECT_EQ(info["fHdKBitrate"], d.bitrateKbps[0]);
    EXPECT_EQ(info["encoderFirmwareVersion"], d.encoderFirmwareVersion);
    // Order and repeats count: 265 must come three times in a row. The set test below relies on
    // this full read being 12 codes long.
    EXPECT_EQ(bed.TcpCodes(),
              (std::vector<int>{31, 21, 25, 19, 23, 265, 265, 265, 267, 269, 27, 271}));
}

TEST_F(KoraCtlDevice, InfoOfAReceiverInTableForm) {
    const test::CtlRun run = Ctl({"info", rx, "--kind", "rx"}, bed.Rx());
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* line : {"deviceName", "txIp", "screenMode", "osdMode", "rxFirmwareVersion"}) {
        // The space after the name makes it match as a whole word at its end, so a longer name
        // that merely starts the same way does not count.
        EXPECT_NE(run.out.find(std::string(line) + " "), std::string::npos) << line;
    }
    EXPECT_NE(run.out.find("1 (Screen On)"), std::string::npos) << run.out;
    EXPECT_EQ(bed.TcpCodes(), (std::vector<int>{21, 25, 19, 23, 261, 27, 31, 263, 267, 269}));
}

// A read that fails is null and named on standard error, never shown as a value; exit 1.
TEST_F(KoraCtlDevice, FailedReadIsNullAndNamed) {
    // An empty reply to code 267 spoils that one read while the device still answers the others,
    // so the rest of the object must keep its values.
    ASSERT_TRUE(bed.simulator().SetReplyOverride(bed.Rx(), 267, {}));
    const test::CtlRun run = Ctl({"info", rx, "--kind", "rx", "--json"}, bed.Rx());
    EXPECT_EQ(run.status, 1);
    const Json info = Parse(run.out);
    EXPECT_TRUE(info["osdMode"].is_null()) << run.out;
    EXPECT_FALSE(info["screenMode"].is_null());
    EXPECT_NE(run.err.find("could not read osdMode"), std::string::npos) << run.err;
}

TEST_F(KoraCtlDevice, SetWritesOnlyWhatDiffersAndInfoShowsIt) {
    // Five settings are given, but the baud rate already has this value, so four writes are
    // expected.
    const test::CtlRun set =
        Ctl({"set", tx, "--kind", "tx", "groupId=12", "deviceName=Stage left",
             "uartBaudrate=115200", "netmask=255.255.0.0", "hdDownscaleMode=2"},
            bed.Tx());
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find("written: groupId, hdDownscaleMode, ipSetup, deviceName"),
              std::string::npos)
        << set.out;
    // The read, then only the rows that differ (the baud rate does not), in the page's order.
    const std::vector<int> codes = bed.TcpCodes();
    ASSERT_EQ(codes.size(), 16u);
    // 16 codes are the 12 of the full read and then 4 writes; skipping the first 12 leaves the
    // writes, in the order of the names printed above.
    const std::vector<int> writes(codes.begin() + 12, codes.end());
    EXPECT_EQ(writes, (std::vector<int>{5, 263, 3, 29}));

    const sim::DeviceState d = *bed.simulator().Device(bed.Tx());
    EXPECT_EQ(d.groupId, 12);
    EXPECT_EQ(d.NameText(), "Stage left");
    EXPECT_EQ(d.configured.netmask, (Ipv4{255, 255, 0, 0}));
    EXPECT_EQ(d.configured.address, bed.Tx());  // not given: kept from the read

    // A separate run reads the device again, so the values come from the device and not from what
    // set remembered.
    const test::CtlRun info = Ctl({"info", tx, "--kind", "tx", "--json"}, bed.Tx());
    const Json after = Parse(info.out);
    EXPECT_EQ(after["groupId"], 12);
    EXPECT_EQ(after["deviceName"], "Stage left");
    EXPECT_EQ(after["hdDownscaleMode"], 2);

    // Without this the 16 codes of the first set and the 12 of the info run would be counted too.
    bed.simulator().ClearLog();
    const test::CtlRun again = Ctl({"set", tx, "--kind", "tx", "groupId=12"}, bed.Tx());
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("nothing to write"), std::string::npos) << again.out;
    EXPECT_EQ(bed.TcpCodes().size(), 12u);  // the read only
}

TEST_F(KoraCtlDevice, StatusOfAReceiver) {
    bed.simulator().WithDevice(bed.Rx(), [](sim::DeviceState& d) { d.hdcp = 1; });
    const test::CtlRun run = Ctl({"status", rx, "--json"}, bed.Rx());
    ASSERT_EQ(run.status, 0) << run.err;
    const Json status = Parse(run.out);
    // Whole objects are compared: key order does not matter, but an additional key fails the test.
    EXPECT_EQ(status, Json::parse(R"({"lanStatus":1,"videoLockMode":1,"videoHdcpMode":1,
                                      "txIp":")" +
                                  tx + "\"}"));
    EXPECT_EQ(bed.TcpCodes(), (std::vector<int>{13, 17, 15, 263}));
}

// SIGINT ends --watch promptly, with exit status 0 and one JSON object per line.
TEST_F(KoraCtlDevice, WatchEndsOnInterrupt) {
    // The predicate is given the output so far and ends the run once three full lines are there;
    // the 30 seconds are only the limit after which the run counts as timed out.
    const test::CtlRun run = RunCtl(
        bed.Args({"status", tx, "--kind", "tx", "--json", "--watch"}, bed.Tx()),
        std::chrono::seconds(30),
        [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 3; });
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    size_t lines = 0;
    size_t start = 0;
    // Each pass parses the text between two line ends, so every complete line must be an object of
    // its own. Text after the last line end is not looked at.
    for (size_t nl; (nl = run.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        EXPECT_EQ(Parse(run.out.substr(start, nl - start))["lanStatus"], 1);
        ++lines;
    }
    // At least three, since more lines can be printed before the interrupt takes effect.
    EXPECT_GE(lines, 3u);
}

TEST_F(KoraCtlDevice, RebootAndFactoryResetWait) {
    const test::CtlRun reboot = Ctl({"reboot", tx, "--wait"}, bed.Tx());
    EXPECT_EQ(reboot.status, 0) << reboot.err;
    EXPECT_NE(reboot.out.find("link up"), std::string::npos) << reboot.out;
    EXPECT_EQ(bed.simulator().Device(bed.Tx())->reboots, 1);

    // A value for the reset to undo; the check below asks only that 99 is gone, not which value
    // replaced it.
    bed.simulator().WithDevice(bed.Rx(), [](sim::DeviceState& d) { d.groupId = 99; });
    const test::CtlRun reset = Ctl({"factory-reset", rx, "--kind", "rx", "--wait"}, bed.Rx());
    EXPECT_EQ(reset.status, 0) << reset.err;
    const sim::DeviceState d = *bed.simulator().Device(bed.Rx());
    EXPECT_EQ(d.factoryResets, 1);
    EXPECT_NE(d.groupId, 99);
}

// A device that does not answer: exit 1 with one line, within the bounded time.
TEST_F(KoraCtlDevice, DeviceThatDoesNotAnswer) {
    ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(), "no-reply@all"));
    // The @all form silences the scan as well, which the first case needs: without --kind it must
    // fail while looking for the device.
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"info", tx}, "answered a one-second scan"},
        {{"info", tx, "--kind", "tx"}, "does not answer"},
        {{"set", tx, "--kind", "tx", "groupId=3"}, "does not answer"},
        {{"status", tx, "--kind", "tx"}, "could not be read"},
        {{"reboot", tx, "--kind", "tx"}, "reboot of " + tx + " failed"},
    };
    for (const auto& c : cases) {
        // The first case has only two arguments, so the third is read only where there is one.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
        bed.simulator().ClearLog();
        const test::CtlRun run = Ctl(c.args, bed.Tx());
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // Given up after the first command that got no answer.
        EXPECT_LE(bed.TcpCodes().size(), 1u);
    }
    // The set case asked for group 3, so a group still at 1 shows that it changed nothing.
    EXPECT_EQ(bed.simulator().Device(bed.Tx())->groupId, 1);
}

TEST_F(KoraCtlDevice, DiagnosticsOnlyWithVerbose) {
    const test::CtlRun quiet = Ctl({"status", tx, "--kind", "tx"}, bed.Tx());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
    const test::CtlRun verbose = Ctl({"status", tx, "--kind", "tx", "--verbose"}, bed.Tx());
    EXPECT_EQ(verbose.status, 0);
    EXPECT_FALSE(verbose.err.empty());
    // Diagnostics go to standard error alone; a script that reads standard output sees the same
    // text with or without --verbose.
    EXPECT_EQ(verbose.out, quiet.out);
}

// Why a device failed, in words: three different faults, three different reasons.
TEST_F(KoraCtlDevice, AFailedDeviceIsReportedWithTheReason) {
    test::HeldPort closed(SOCK_STREAM, bed.Tx());  // bound, not listening: connects refused
    ASSERT_TRUE(closed.ok());
    struct Case {
        const char* fault;  // on the transmitter; "" for none
        bool refusingPort;  // ask a port where nothing listens
        const char* reason;
    };
    const Case cases[] = {
        {"no-reply", false, "no reply within 10 s"},
        {"", true, "connection refused"},
        {"bad-header-checksum", false, "bad header checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The fault of the case before would otherwise still be active and hide the refused
        // connection of the second case.
        bed.simulator().ClearFaults(bed.Tx());
        if (*c.fault != '\0') {
            ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(), c.fault));
        }
        std::vector<std::string> args = bed.Args({"info", tx, "--kind", "tx"}, bed.Tx());
        if (c.refusingPort) {
            // The bed has already put this option and its port into the arguments, so the element
            // after the option is overwritten with the port that refuses.
            const auto port = std::find(args.begin(), args.end(), "--device-tcp-port");
            ASSERT_NE(port, args.end());
            *(port + 1) = std::to_string(closed.port());
        }
        const test::CtlRun run = RunCtl(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(tx + " does not answer (its first read failed): " + c.reason),
                  std::string::npos)
            << run.err;
    }
}

}  // namespace
}  // namespace kora
