// The command set of both device kinds against simulated devices on loopback: every command's
// request bytes as the device received them, what it does on the device or what it hands back,
// and how replies the device shapes on purpose are decoded.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "link/DeviceCommands.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/loopback_bed.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using sim::DeviceState;
using test::FinishesWithin;
using test::HexBytes;
using test::LoopbackBed;
using test::LoopbackOptions;
using test::ToHex;

// Keeps both downtimes at 200 ms, below the 300 ms that RoundTrip waits before each case. A longer
// downtime here needs a longer wait there, or the case after a reboot or reset would meet a silent
// device.
LoopbackOptions QuickRestarts() {
    LoopbackOptions options;
    options.sim.rebootDowntime = 200ms;
    options.sim.factoryResetDowntime = 200ms;
    return options;
}

// Copies the characters without their terminator into a zeroed array, so the rest stays zero. The
// text must fit in the 32 bytes; nothing here cuts it.
DeviceText32 Text32(const char* text) {
    DeviceText32 out{};
    std::memcpy(out.data(), text, std::strlen(text));
    return out;
}

// Takes the whole array, zero padding included, so comparing two results also catches stray bytes
// after the text.
std::string Shown(const DeviceText32& text) {
    return std::string(text.begin(), text.end());
}

// One command run on one device: the device it goes to, and the bed to look at it.
struct Call {
    // Both references belong to the fixture, so a Call must not outlive the case it was made for.
    LoopbackBed& bed;
    DeviceCommands& commands;
    Ipv4 ip;
    bool tx;

    // Changes the simulated device directly, without a command on the wire, so the request log
    // still holds just the command under test.
    void Prepare(const std::function<void(DeviceState&)>& fn) {
        bed.simulator().WithDevice(ip, fn);
    }
    // Returns the device's state at this moment; call it again after a command to see the effect.
    // An unknown address gives a default state, so the expectations fail instead of the test
    // crashing on an empty optional.
    DeviceState Device() const { return bed.simulator().Device(ip).value_or(DeviceState{}); }
};

// One table row. RoundTrip does the checks that are the same for each command (result, code,
// payload), while `run` checks what is particular to this one.
struct CommandCase {
    const char* name;
    // The request's code. The reply carries the next number, as the diagnostics in
    // ShortRepliesFailWithADiagnosticLine show: request 19 is answered by reply 20.
    int code;
    const char* request;  // payload as the device received it
    // Runs the command (preparing the device first if it reads something) and checks its
    // effect; returns the command's result.
    std::function<int(Call&)> run;
};

// Commands 1 to 41 and 240: run on a transmitter and on a receiver alike.
const std::vector<CommandCase>& CommonCases() {
    // Built on the first call and kept, so the returned reference stays valid. The rows run in
    // order on the same two devices, so whatever one row sets is still there for the next; a row
    // that depends on a value has to prepare it.
    static const std::vector<CommandCase> cases = {
        {"SetDhcpOn", 1, "01",
         [](Call& c) {
             // Starts from the opposite setting, so the check below proves that the command
             // changed it.
             c.Prepare([](DeviceState& d) { d.dhcp = false; });
             const int r = c.tx ? c.commands.TxSetDhcp(c.ip, 1) : c.commands.RxSetDhcp(c.ip, 1);
             EXPECT_TRUE(c.Device().dhcp);
             return r;
         }},
        {"SetDhcpValue2SendsOff", 1, "00",
         [](Call& c) {
             c.Prepare([](DeviceState& d) { d.dhcp = true; });
             // The argument 2 must reach the wire as 00, neither copied as 02 nor taken as "on"
             // for being nonzero.
             const int r = c.tx ? c.commands.TxSetDhcp(c.ip, 2) : c.commands.RxSetDhcp(c.ip, 2);
             EXPECT_FALSE(c.Device().dhcp);
             return r;
         }},
        {"SetIpConfig", 3, "C0 A8 01 0A FF FF FF 00 C0 A8 01 01",
         [](Call& c) {
             const IpSetup s{{192, 168, 1, 10}, {255, 255, 255, 0}, {192, 168, 1, 1}};
             const int r =
                 c.tx ? c.commands.TxSetIpConfig(c.ip, s) : c.commands.RxSetIpConfig(c.ip, s);
             // The command writes the configured addresses. The running ones are a separate field,
             // read by command 41 further down.
             const auto configured = c.Device().configured;
             EXPECT_EQ(configured.address, s.ipAddress);
             EXPECT_EQ(configured.netmask, s.netmask);
             EXPECT_EQ(configured.gateway, s.gateway);
             return r;
         }},
        {"SetGroupId258", 5, "01 02",
         [](Call& c) {
             // 258 is 0x0102, so swapped bytes would give 513 and a lost high byte would give 2.
             const int r =
                 c.tx ? c.commands.TxSetGroupId(c.ip, 258) : c.commands.RxSetGroupId(c.ip, 258);
             EXPECT_EQ(c.Device().groupId, 258);
             return r;
         }},
        {"SetBaudRate115200", 7, "00 01 C2 00",
         [](Call& c) {
             // 115200 is 0x0001C200, sent as four bytes with the high byte first. Starting from
             // 9600 shows that the new rate was really stored.
             c.Prepare([](DeviceState& d) { d.baudRate = 9600; });
             const int r = c.tx ? c.commands.TxSetBaudRate(c.ip, 115200)
                                : c.commands.RxSetBaudRate(c.ip, 115200);
             EXPECT_EQ(c.Device().baudRate, 115200u);
             return r;
         }},
        {"SetMacAddress", 9, "00 1B 21 3A 4C 5D",
         [](Call& c) {
             const MacAddress mac{0x00, 0x1B, 0x21, 0x3A, 0x4C, 0x5D};
             const int r = c.tx ? c.commands.TxSetMacAddress(c.ip, mac)
                                : c.commands.RxSetMacAddress(c.ip, mac);
             EXPECT_EQ(c.Device().mac, mac);
             return r;
         }},
        {"Command11SendsSixteenBytes", 11, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
         [](Call& c) {
             // Seventeen bytes are handed over but sixteen may be sent: the FF at the end would
             // show up in the payload check if the command read too far.
             const std::vector<uint8_t> bytes =
                 HexBytes("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F FF");
             const int r = c.tx ? c.commands.TxCommand11(c.ip, bytes.data())
                                : c.commands.RxCommand11(c.ip, bytes.data());
             EXPECT_EQ(c.Device().command11[15], 0x0F);
             return r;
         }},
        {"GetLinkStatus", 13, "00",
         [](Call& c) {
             c.Prepare([](DeviceState& d) { d.link = 1; });
             // Starts at a value the device does not report, so a command that returns 0 without
             // storing anything fails the check.
             int v = -1;
             const int r =
                 c.tx ? c.commands.TxGetLinkStatus(c.ip, v) : c.commands.RxGetLinkStatus(c.ip, v);
             EXPECT_EQ(v, 1);
             return r;
         }},
        {"GetHdcpStatus", 15, "00",
         [](Call& c) {
             // 0xC8 is above 127, so reading the byte as signed would give -56 instead of 200.
             c.Prepare([](DeviceState& d) { d.hdcp = 0xC8; });
             int v = -1;
             const int r =
                 c.tx ? c.commands.TxGetHdcpStatus(c.ip, v) : c.commands.RxGetHdcpStatus(c.ip, v);
             EXPECT_EQ(v, 200);
             return r;
         }},
        {"GetVideoLock", 17, "00",
         [](Call& c) {
             // The reported value is 0, which is why `v` starts at -1: otherwise an unwritten
             // result would look right.
             c.Prepare([](DeviceState& d) { d.videoLock = 0; });
             int v = -1;
             const int r =
                 c.tx ? c.commands.TxGetVideoLock(c.ip, v) : c.commands.RxGetVideoLock(c.ip, v);
             EXPECT_EQ(v, 0);
             return r;
         }},
        {"GetGroupId258", 19, "00",
         [](Call& c) {
             // Both bytes of 258 differ, so this also checks the byte order of the reply.
             c.Prepare([](DeviceState& d) { d.groupId = 258; });
             uint16_t v = 0;
             const int r =
                 c.tx ? c.commands.TxGetGroupId(c.ip, v) : c.commands.RxGetGroupId(c.ip, v);
             EXPECT_EQ(v, 258);
             return r;
         }},
        {"GetDhcp", 21, "00",
         [](Call& c) {
             c.Prepare([](DeviceState& d) { d.dhcp = true; });
             int v = -1;
             const int r = c.tx ? c.commands.TxGetDhcp(c.ip, v) : c.commands.RxGetDhcp(c.ip, v);
             EXPECT_EQ(v, 1);
             return r;
         }},
        {"GetBaudRate", 23, "00",
         [](Call& c) {
             // 57600 is 0x0000E100; read in the wrong byte order it would be 14745600.
             c.Prepare([](DeviceState& d) { d.baudRate = 57600; });
             uint32_t v = 0;
             const int r =
                 c.tx ? c.commands.TxGetBaudRate(c.ip, v) : c.commands.RxGetBaudRate(c.ip, v);
             EXPECT_EQ(v, 57600u);
             return r;
         }},
        {"GetIpConfig", 25, "00",
         [](Call& c) {
             // The three addresses differ from one another, so a decoder that mixes up their order
             // is caught.
             c.Prepare([](DeviceState& d) {
                 d.configured = {{10, 1, 2, 3}, {255, 255, 0, 0}, {10, 1, 0, 1}};
             });
             IpSetup v;
             const int r =
                 c.tx ? c.commands.TxGetIpConfig(c.ip, v) : c.commands.RxGetIpConfig(c.ip, v);
             // The extra parentheses keep the commas inside the braces from splitting the macro's
             // arguments.
             EXPECT_EQ(v, (IpSetup{{10, 1, 2, 3}, {255, 255, 0, 0}, {10, 1, 0, 1}}));
             return r;
         }},
        {"GetMacAddress", 27, "00",
         [](Call& c) {
             c.Prepare([](DeviceState& d) { d.mac = {0x02, 0x4B, 0x4F, 0x52, 0x41, 0x07}; });
             MacAddress v{};
             const int r =
                 c.tx ? c.commands.TxGetMacAddress(c.ip, v) : c.commands.RxGetMacAddress(c.ip, v);
             EXPECT_EQ(v, (MacAddress{0x02, 0x4B, 0x4F, 0x52, 0x41, 0x07}));
             return r;
         }},
        {"SetDeviceName", 29,
         "53 74 75 64 69 6F 20 41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00",
         [](Call& c) {
             // The eight characters go out with their zero padding, so the request is the full
             // 32-byte field and not just the text.
             const DeviceText32 name = Text32("Studio A");
             const int r = c.tx ? c.commands.TxSetDeviceName(c.ip, name)
                                : c.commands.RxSetDeviceName(c.ip, name);
             EXPECT_EQ(c.Device().NameText(), "Studio A");
             return r;
         }},
        {"GetDeviceName", 31, "00",
         [](Call& c) {
             c.Prepare([](DeviceState& d) { d.SetName("Control Room 2"); });
             DeviceText32 v{};
             const int r =
                 c.tx ? c.commands.TxGetDeviceName(c.ip, v) : c.commands.RxGetDeviceName(c.ip, v);
             // Compares all 32 bytes, so the padding after the name must come back as zeros too.
             EXPECT_EQ(Shown(v), Shown(Text32("Control Room 2")));
             return r;
         }},
        {"Command41ReadsRunningAddresses", 41, "00",
         [](Call& c) {
             IpSetup v;
             int r = c.tx ? c.commands.TxCommand41(c.ip, v) : c.commands.RxCommand41(c.ip, v);
             // Nothing is prepared, as the expected values are whatever the simulator runs the
             // device with. The address among them must be the one the command was sent to.
             const auto running = c.Device().running;
             EXPECT_EQ(v, (IpSetup{running.address, running.netmask, running.gateway}));
             EXPECT_EQ(v.ipAddress, c.ip);
             return r;
         }},
        {"FactoryReset", 35, "00",
         [](Call& c) {
             int r = c.tx ? c.commands.TxFactoryReset(c.ip) : c.commands.RxFactoryReset(c.ip);
             // Read from the simulator and not over the wire, so it works while the device is
             // down. The count is exactly 1 because the table resets each device once per fixture.
             EXPECT_EQ(c.Device().factoryResets, 1);
             return r;
         }},
        {"Reboot", 240, "00",
         [](Call& c) {
             const int r = c.tx ? c.commands.TxReboot(c.ip) : c.commands.RxReboot(c.ip);
             EXPECT_EQ(c.Device().reboots, 1);
             return r;
         }},
    };
    return cases;
}

// Codes 257 to 271, one table per kind.
const std::vector<CommandCase>& TxCases() {
    static const std::vector<CommandCase> cases = {
        {"SetVideoBitrateHd", 257, "01 0D AC",
         [](Call& c) {
             // The first byte picks the resolution class and the next two hold the rate: 3500 is
             // 0x0DAC. Class 1 is also the index into bitrateKbps.
             const int r = c.commands.TxSetVideoBitrate(c.ip, 1, 3500);
             EXPECT_EQ(c.Device().bitrateKbps[1], 3500);
             return r;
         }},
        {"Command259", 259, "00",
         [](Call& c) {
             Tx259Record v;
             const int r = c.commands.TxCommand259(c.ip, v);
             EXPECT_EQ(ToHex(v.head.data(), 4), "02 04 01 00");
             // The count leaves out the first entry, which has a field of its own, so the third
             // entry is found at furtherEntries[1].
             EXPECT_EQ(v.furtherCount, 2);  // three entries, one per resolution class
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.firstEntry.data()), 3), "FHD");
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.furtherEntries[1].data()), 2),
                       "SD");
             return r;
         }},
        {"SetOutputPath", 261, "03",
         [](Call& c) {
             // Only the low byte of 0x103 is sent, so the device ends up with path 3.
             const int r = c.commands.TxSetOutputPath(c.ip, 0x103);
             EXPECT_EQ(c.Device().outputPath, 3);
             return r;
         }},
        {"SetDownscaleHdToSd", 263, "01 02",
         [](Call& c) {
             // The first byte names the source class, here HD, and the second the target, so the 2
             // lands in hdDownscale.
             const int r = c.commands.TxSetDownscale(c.ip, 1, 2);
             EXPECT_EQ(c.Device().hdDownscale, 2);
             return r;
         }},
        {"GetVideoBitrateSd", 265, "02",
         [](Call& c) {
             // Three different rates, so an answer for the wrong class cannot pass: class 2 must
             // give 1500.
             c.Prepare([](DeviceState& d) { d.bitrateKbps = {9000, 5000, 1500}; });
             uint16_t v = 0;
             const int r = c.commands.TxGetVideoBitrate(c.ip, 2, v);
             EXPECT_EQ(v, 1500);
             return r;
         }},
        {"GetOutputPath", 267, "00",
         [](Call& c) {
             c.Prepare([](DeviceState& d) { d.outputPath = 2; });
             int v = -1;
             const int r = c.commands.TxGetOutputPath(c.ip, v);
             EXPECT_EQ(v, 2);
             return r;
         }},
        {"GetDownscale", 269, "00",
         [](Call& c) {
             // Different values for the two settings, so swapped outputs would fail.
             c.Prepare([](DeviceState& d) {
                 d.fhdDownscale = 2;
                 d.hdDownscale = 1;
             });
             int fullHd = -1;
             int hd = -1;
             const int r = c.commands.TxGetDownscale(c.ip, fullHd, hd);
             EXPECT_EQ(fullHd, 2);
             EXPECT_EQ(hd, 1);
             return r;
         }},
        {"GetFirmwareVersions", 271, "00",
         [](Call& c) {
             // One reply carries both texts. They differ, so the check also shows that each lands
             // in its own output.
             c.Prepare([](DeviceState& d) {
                 d.txFirmwareVersion = "TX 3.2.1";
                 d.encoderFirmwareVersion = "ENC 7.0";
             });
             DeviceText32 tx{};
             DeviceText32 encoder{};
             const int r = c.commands.TxGetFirmwareVersions(c.ip, tx, encoder);
             EXPECT_EQ(Shown(tx), Shown(Text32("TX 3.2.1")));
             EXPECT_EQ(Shown(encoder), Shown(Text32("ENC 7.0")));
             return r;
         }},
    };
    return cases;
}

// The codes overlap with those in TxCases but mean other commands: 265 sets the OSD mode here and
// reads a bitrate on a transmitter. These rows must therefore run on a receiver.
const std::vector<CommandCase>& RxCases() {
    static const std::vector<CommandCase> cases = {
        {"SetScreenModeOn", 257, "01",
         [](Call& c) {
             c.Prepare([](DeviceState& d) { d.screenMode = 0; });
             const int r = c.commands.RxSetScreenMode(c.ip, 1);
             EXPECT_EQ(c.Device().screenMode, 1);
             return r;
         }},
        {"SetScreenModeOtherValueSendsOff", 257, "00",
         [](Call& c) {
             c.Prepare([](DeviceState& d) { d.screenMode = 1; });
             // 257 is 0x101, whose low byte is 1. Cutting it to a byte would switch the mode on,
             // so the value has to be tested before it is narrowed, and 00 is sent.
             const int r = c.commands.RxSetScreenMode(c.ip, 257);
             EXPECT_EQ(c.Device().screenMode, 0);
             return r;
         }},
        {"Command259", 259, "00",
         [](Call& c) {
             int v = -1;
             const int r = c.commands.RxCommand259(c.ip, v);
             EXPECT_EQ(v, 1);  // its group's transmitter is up
             return r;
         }},
        {"GetScreenMode", 261, "00",
         [](Call& c) {
             c.Prepare([](DeviceState& d) { d.screenMode = 0; });
             int v = -1;
             const int r = c.commands.RxGetScreenMode(c.ip, v);
             EXPECT_EQ(v, 0);
             return r;
         }},
        {"GetSourceTxIp", 263, "00",
         [](Call& c) {
             // The receiver is moved into the transmitter's group first, since the group is what
             // ties it to a source. The address it reports must then be that transmitter's.
             const Ipv4 tx = c.bed.Tx();
             uint16_t group = 0;
             c.bed.simulator().WithDevice(tx, [&](DeviceState& d) { group = d.groupId; });
             c.Prepare([&](DeviceState& d) { d.groupId = group; });
             Ipv4 v{};
             const int r = c.commands.RxGetSourceTxIp(c.ip, v);
             EXPECT_EQ(v, tx);
             return r;
         }},
        {"SetOsdModeOff", 265, "02",
         [](Call& c) {
             const int r = c.commands.RxSetOsdMode(c.ip, 2);
             EXPECT_EQ(c.Device().osdMode, 2);
             return r;
         }},
        {"GetOsdMode", 267, "00",
         [](Call& c) {
             c.Prepare([](DeviceState& d) { d.osdMode = 1; });
             int v = -1;
             const int r = c.commands.RxGetOsdMode(c.ip, v);
             EXPECT_EQ(v, 1);
             return r;
         }},
        {"GetFirmwareVersion", 269, "00",
         [](Call& c) {
             c.Prepare([](DeviceState& d) { d.firmwareVersion = "RX 1.9.4"; });
             DeviceText32 v{};
             const int r = c.commands.RxGetFirmwareVersion(c.ip, v);
             EXPECT_EQ(Shown(v), Shown(Text32("RX 1.9.4")));
             return r;
         }},
    };
    return cases;
}

// The test framework builds a new fixture for each test, so devices, log, reply overrides and
// faults do not carry over from one test to the next. Within a test they do.
class DeviceCommandsTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use the bed without
    // checking it again.
    void SetUp() override { ASSERT_TRUE(bed_.Ready()) << bed_.Error(); }

    // Runs one case on one device and checks the request the device received.
    void RoundTrip(const CommandCase& c, const Ipv4& ip, bool tx) {
        SCOPED_TRACE(std::string(tx ? "Tx " : "Rx ") + c.name);
        // A device that rebooted or was reset answers again once its downtime is over.
        bed_.clock().SleepFor(300ms);
        // Cleared after the wait and just before the command, so that what is found below belongs
        // to this case alone.
        bed_.simulator().ClearLog();
        bed_.ClearDiagnostics();
        Call call{bed_, bed_.commands(), ip, tx};
        // Neither success (0) nor failure (-1), so a result that was not stored is easy to tell
        // apart.
        int result = 99;
        // Guards against a command that hangs. A failure leaves RoundTrip only; the caller's loop
        // still goes on to its next case.
        ASSERT_TRUE(FinishesWithin(bed_.link(), [&] { result = c.run(call); }));
        EXPECT_EQ(result, 0) << bed_.Diagnostics();
        const auto log = bed_.simulator().Log();
        // Must be fatal, because log[0] is read next. Exactly one entry also means that the
        // command was neither repeated nor accompanied by another request.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].device, ip);
        EXPECT_EQ(log[0].proto, "tcp");
        EXPECT_EQ(log[0].code, c.code);
        // Passing both sides through ToHex makes the spacing in the table irrelevant and a
        // mismatch readable.
        EXPECT_EQ(ToHex(log[0].payload), ToHex(HexBytes(c.request)));
    }

    LoopbackBed bed_{QuickRestarts()};
};

TEST_F(DeviceCommandsTest, CommonCommandsRoundTripOnBothKinds) {
    for (const CommandCase& c : CommonCases()) {
        RoundTrip(c, bed_.Tx(), true);
        RoundTrip(c, bed_.Rx(), false);
    }
}

TEST_F(DeviceCommandsTest, TransmitterCommandsRoundTrip) {
    for (const CommandCase& c : TxCases()) {
        RoundTrip(c, bed_.Tx(), true);
    }
}

TEST_F(DeviceCommandsTest, ReceiverCommandsRoundTrip) {
    for (const CommandCase& c : RxCases()) {
        RoundTrip(c, bed_.Rx(), false);
    }
}

// Replies the device is told to give, and what the command functions make of them.

TEST_F(DeviceCommandsTest, IpConfigStatusByteFailsAndLeavesTheDestination) {
    const std::vector<uint8_t> refused = HexBytes("01 0A 00 00 09 FF 00 00 00 0A 00 00 01");
    ASSERT_TRUE(bed_.simulator().SetReplyOverride(bed_.Tx(), 25, refused));
    ASSERT_TRUE(bed_.simulator().SetReplyOverride(bed_.Rx(), 25, refused));
    // Twelve different bytes, none matching the reply's layout, so even a partly overwritten
    // result is noticed.
    const IpSetup before{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    IpSetup tx = before;
    IpSetup rx = before;
    EXPECT_EQ(bed_.commands().TxGetIpConfig(bed_.Tx(), tx), -1);
    EXPECT_EQ(bed_.commands().RxGetIpConfig(bed_.Rx(), rx), -1);
    EXPECT_EQ(tx, before);
    EXPECT_EQ(rx, before);
    // The exchange itself went well, and the reply was long enough: nothing to say.
    EXPECT_EQ(bed_.CountDiagnostic("command result"), 0);
    EXPECT_EQ(bed_.CountDiagnostic("too short"), 0);
}

TEST_F(DeviceCommandsTest, OsdModeOnReceiverIsFirstByteOutputPathOnTransmitterSecond) {
    // Both devices give the same two bytes. The receiver's function takes the first and yields 2;
    // the transmitter's takes the second and yields 0. The transmitter call still succeeds with 02
    // in front, so that byte is not checked as a status here, unlike in the IP configuration
    // reply.
    ASSERT_TRUE(bed_.simulator().SetReplyOverride(bed_.Tx(), 267, HexBytes("02 00")));
    ASSERT_TRUE(bed_.simulator().SetReplyOverride(bed_.Rx(), 267, HexBytes("02 00")));
    int rx = -1;
    int tx = -1;
    EXPECT_EQ(bed_.commands().RxGetOsdMode(bed_.Rx(), rx), 0);
    EXPECT_EQ(bed_.commands().TxGetOutputPath(bed_.Tx(), tx), 0);
    EXPECT_EQ(rx, 2);
    EXPECT_EQ(tx, 0);
}

TEST_F(DeviceCommandsTest, Tx259CountOfSevenTakesFirstAndFourFurther) {
    // One leading byte, the four head bytes, then the count 7. Seven entries of 128 bytes follow,
    // each filled with its own value from A0 to A6.
    std::vector<uint8_t> reply = HexBytes("00 11 22 33 44 07");
    for (int entry = 0; entry < 7; ++entry) {
        reply.insert(reply.end(), 128, static_cast<uint8_t>(0xA0 + entry));
    }
    ASSERT_TRUE(bed_.simulator().SetReplyOverride(bed_.Tx(), 259, reply));
    Tx259Record record;
    ASSERT_EQ(bed_.commands().TxCommand259(bed_.Tx(), record), 0);
    EXPECT_EQ(ToHex(record.head.data(), 4), "11 22 33 44");
    EXPECT_EQ(record.firstEntry.front(), 0xA0);
    EXPECT_EQ(record.firstEntry.back(), 0xA0);
    // The record has room for four further entries, so the count is cut from six to four: A0 goes
    // to firstEntry, A1 to A4 follow, and A5 and A6 are dropped.
    EXPECT_EQ(record.furtherCount, 4);
    for (int k = 0; k < 4; ++k) {
        // Looking at the first and last byte of each entry catches a copy that starts at the wrong
        // offset or is cut short.
        EXPECT_EQ(record.furtherEntries[static_cast<size_t>(k)].front(), 0xA1 + k);
        EXPECT_EQ(record.furtherEntries[static_cast<size_t>(k)].back(), 0xA1 + k);
    }
}

TEST_F(DeviceCommandsTest, Tx259CountOfZeroFailsWithTheHeadStored) {
    // A count of 0 means there is not even a first entry. The command fails, but only after the
    // head was stored, so a caller may find a partly filled record after -1.
    ASSERT_TRUE(bed_.simulator().SetReplyOverride(bed_.Tx(), 259, HexBytes("00 11 22 33 44 00")));
    Tx259Record record;
    // A marker no reply could produce, to show that the count is left alone on failure.
    record.furtherCount = -7;
    EXPECT_EQ(bed_.commands().TxCommand259(bed_.Tx(), record), -1);
    EXPECT_EQ(ToHex(record.head.data(), 4), "11 22 33 44");
    EXPECT_EQ(record.furtherCount, -7);
}

// Each row makes a device answer with too few bytes, then expects -1, an unchanged destination and
// one line naming the reply code, its size and the size needed.
TEST_F(DeviceCommandsTest, ShortRepliesFailWithADiagnosticLine) {
    struct Short {
        bool tx;
        int code;
        const char* payload;
        std::function<int(DeviceCommands&, const Ipv4&)> run;
        // The whole line with its line break, so a longer number at its end would not match.
        const char* line;
    };
    const Short cases[] = {
        {true, 19, "00 01",
         [](DeviceCommands& d, const Ipv4& ip) {
             // The group id needs three bytes: one leading byte and two for the value. With 00 01
             // its low byte is absent, and a half-read value must not be stored.
             uint16_t v = 7;
             const int r = d.TxGetGroupId(ip, v);
             EXPECT_EQ(v, 7);
             return r;
         },
         "reply 20 too short: 2 bytes, needs 3\n"},
        {false, 13, "",
         [](DeviceCommands& d, const Ipv4& ip) {
             int v = 7;
             const int r = d.RxGetLinkStatus(ip, v);
             EXPECT_EQ(v, 7);
             return r;
         },
         "reply 14 too short: 0 bytes, needs 2\n"},
        {true, 31, "41 42 43",
         [](DeviceCommands& d, const Ipv4& ip) {
             // The name reply has no leading byte, so 32 bytes are just the text field. A shorter
             // text is refused and not padded.
             DeviceText32 v = Text32("kept");
             const int r = d.TxGetDeviceName(ip, v);
             EXPECT_EQ(Shown(v), Shown(Text32("kept")));
             return r;
         },
         "reply 32 too short: 3 bytes, needs 32\n"},
        {false, 267, "",
         [](DeviceCommands& d, const Ipv4& ip) {
             int v = 7;
             const int r = d.RxGetOsdMode(ip, v);
             EXPECT_EQ(v, 7);
             return r;
         },
         "reply 268 too short: 0 bytes, needs 1\n"},
        {true, 259, "00 11 22 33 44 02 00",
         [](DeviceCommands& d, const Ipv4& ip) {
             // The size needed depends on the count: 6 bytes in front plus 2 entries of 128 make
             // 262. The head stays zero here although its bytes arrived, whereas a count of 0
             // fails with the head stored.
             Tx259Record v;
             v.furtherCount = -7;
             const int r = d.TxCommand259(ip, v);
             EXPECT_EQ(v.furtherCount, -7);
             EXPECT_EQ(v.head[0], 0);
             return r;
         },
         "reply 260 too short: 7 bytes, needs 262\n"},
    };
    for (const Short& c : cases) {
        SCOPED_TRACE(c.line);
        const Ipv4 ip = c.tx ? bed_.Tx() : bed_.Rx();
        // An override applies to one device and one code. No two rows share that pair, so earlier
        // overrides do not disturb later rows.
        ASSERT_TRUE(bed_.simulator().SetReplyOverride(ip, c.code, HexBytes(c.payload)));
        bed_.ClearDiagnostics();
        EXPECT_EQ(c.run(bed_.commands(), ip), -1);
        EXPECT_EQ(bed_.CountDiagnostic(c.line), 1) << bed_.Diagnostics();
        // The exchange itself succeeded, so the line for a failed exchange must not appear beside
        // the one about the length.
        EXPECT_EQ(bed_.CountDiagnostic("command result"), 0);
    }
}

TEST_F(DeviceCommandsTest, SettersDoNotReadTheirReply) {
    // An empty reply payload, or one saying "no", still completes a setter: its reply code is
    // the answer.
    ASSERT_TRUE(bed_.simulator().SetReplyOverride(bed_.Tx(), 5, {}));
    // FF would be a nonzero status if anything looked at it.
    ASSERT_TRUE(bed_.simulator().SetReplyOverride(bed_.Rx(), 265, {0xFF}));
    EXPECT_EQ(bed_.commands().TxSetGroupId(bed_.Tx(), 9), 0);
    EXPECT_EQ(bed_.commands().RxSetOsdMode(bed_.Rx(), 1), 0);
    EXPECT_EQ(bed_.CountDiagnostic("command result"), 0);
    EXPECT_EQ(bed_.CountDiagnostic("too short"), 0);
}

TEST_F(DeviceCommandsTest, FailedExchangeLeavesDestinationsUntouched) {
    // The faults sit on different devices, so each command below meets exactly one of them.
    ASSERT_TRUE(bed_.simulator().SetFault(bed_.Tx(), "device-failure"));
    ASSERT_TRUE(bed_.simulator().SetFault(bed_.Rx(), "no-reply"));
    uint32_t baud = 7;
    DeviceText32 version = Text32("kept");
    // Both commands return a plain -1. The difference between the two faults survives only in the
    // diagnostics, where one exchange reports -2 and the other -1.
    EXPECT_EQ(bed_.commands().TxGetBaudRate(bed_.Tx(), baud), -1);
    EXPECT_EQ(bed_.commands().RxGetFirmwareVersion(bed_.Rx(), version), -1);
    EXPECT_EQ(baud, 7u);
    // The full text is compared, so clearing or partly filling the destination before the exchange
    // succeeds would fail here.
    EXPECT_EQ(Shown(version), Shown(Text32("kept")));
    // The exchange said why; the command functions add nothing.
    EXPECT_EQ(bed_.CountDiagnostic("too short"), 0);
    EXPECT_EQ(bed_.CountDiagnostic("command result: -2\n"), 1);
    EXPECT_EQ(bed_.CountDiagnostic("command result: -1\n"), 1);
}

// A null buffer is refused before anything goes out, on both kinds of device.
TEST_F(DeviceCommandsTest, Command11WithoutABufferSendsNothing) {
    EXPECT_EQ(bed_.commands().TxCommand11(bed_.Tx(), nullptr), -1);
    EXPECT_EQ(bed_.commands().RxCommand11(bed_.Rx(), nullptr), -1);
    // Leaves time for a request to arrive. Without the wait, the log could be empty merely because
    // the device had not received it yet.
    bed_.clock().SleepFor(500ms);
    EXPECT_TRUE(bed_.simulator().Log().empty());
}

}  // namespace
}  // namespace kora
