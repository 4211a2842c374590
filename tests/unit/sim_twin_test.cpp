// A site's twin: the simulated devices a site file makes, what they answer a scan with, and
// kora-devsim's --site options.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/DeviceLogic.h"
#include "sim/DevsimCommandLine.h"
#include "sim/SiteTwin.h"

namespace kora::sim {
namespace {

// A transmitter with every value saved and scan fields, and a receiver with values missing.
const char* const kSite = R"({"format": "kora-site", "version": 1, "saved": "2026-12-16T06:00:00Z",
  "devices": [
    {"macAddress": "00112233A0F1", "kind": "tx", "deviceName": "Stage left", "dhcpMode": 1,
     "ipAddress": "10.1.2.12", "netmask": "255.255.0.0", "gateway": "10.1.0.254",
     "uartBaudrate": 9600, "fHdKBitrate": 12000, "hdKBitrate": 5000, "sdKBitrate": 1500,
     "outputPath": 2, "fHdDownscaleMode": 1, "hdDownscaleMode": 2, "groupId": 7,
     "txFirmwareVersion": "TX 3.1.0", "encoderFirmwareVersion": "ENC 2.0",
     "scan": {"infoWord1": 773, "infoWord2": 9, "infoBytes": "0A0B0C"}},
    {"macAddress": "00112233b0f1", "kind": "rx", "deviceName": "Monitor é",
     "ipAddress": "10.1.2.13", "netmask": null, "gateway": null, "screenMode": 0,
     "osdMode": 2, "txIp": "10.1.2.12", "groupId": null, "rxFirmwareVersion": "RX 3.1.0"}
  ]})";

// The first device has a value for each field checked, the second has nulls and gaps, so together
// they show both what is taken from the file and what is filled in.
TEST(SimTwin, DevicesTakeEveryValueTheSiteFileHolds) {
    std::string error;
    const auto devices = TwinDevicesFromText(kSite, &error);
    ASSERT_TRUE(devices) << error;
    // Has to be an ASSERT: the lines below index both devices.
    ASSERT_EQ(devices->size(), 2u);
    const DeviceState& tx = (*devices)[0];
    EXPECT_TRUE(tx.IsTx());
    EXPECT_EQ(tx.mac, (std::array<uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0xA0, 0xF1}));
    EXPECT_EQ(tx.NameText(), "Stage left");
    EXPECT_TRUE(tx.dhcp);
    EXPECT_EQ(tx.address(), (Ipv4{10, 1, 2, 12}));
    // The saved address goes into the configured and the running settings alike, so the twin
    // starts with no change waiting to take effect.
    EXPECT_EQ(tx.configured.address, tx.running.address);
    EXPECT_EQ(tx.running.netmask, (Ipv4{255, 255, 0, 0}));
    EXPECT_EQ(tx.running.gateway, (Ipv4{10, 1, 0, 254}));
    EXPECT_EQ(tx.baudRate, 9600u);
    // The array runs full HD, HD, SD, the order of the three bitrate keys in the site file.
    EXPECT_EQ(tx.bitrateKbps, (std::array<uint16_t, 3>{12000, 5000, 1500}));
    EXPECT_EQ(tx.outputPath, 2);
    EXPECT_EQ(tx.fhdDownscale, 1);
    EXPECT_EQ(tx.hdDownscale, 2);
    EXPECT_EQ(tx.groupId, 7);
    EXPECT_EQ(tx.txFirmwareVersion, "TX 3.1.0");
    EXPECT_EQ(tx.encoderFirmwareVersion, "ENC 2.0");

    // Values saved as null keep the simulator's defaults for the saved address.
    const DeviceState& rx = (*devices)[1];
    // The missing values are compared with a factory device made for the same address, not with
    // fixed numbers, so the test keeps holding when the defaults change.
    const DeviceState factory = FactoryDevice(DeviceKind::kRx, 1, {10, 1, 2, 13}, 1);
    EXPECT_FALSE(rx.IsTx());
    // The file gives this MAC with lower-case digits, "b0f1"; both cases are read.
    EXPECT_EQ(rx.mac, (std::array<uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0xB0, 0xF1}));
    EXPECT_EQ(rx.NameText(), "Monitor \xC3\xA9");
    EXPECT_EQ(rx.running.netmask, factory.running.netmask);
    EXPECT_EQ(rx.running.gateway, factory.running.gateway);
    EXPECT_EQ(rx.groupId, factory.groupId);
    // Zero is a saved value like any other and must not be taken for a missing one.
    EXPECT_EQ(rx.screenMode, 0);
    EXPECT_EQ(rx.osdMode, 2);
    EXPECT_EQ(rx.firmwareVersion, "RX 3.1.0");
}

// The scan reply carries the saved fields; a device saved without them answers as any
// simulated device does.
TEST(SimTwin, ScanRepliesCarryTheSavedScanFields) {
    std::string error;
    const auto devices = TwinDevicesFromText(kSite, &error);
    ASSERT_TRUE(devices) << error;
    const std::vector<uint8_t> saved = internal::ScanRecord((*devices)[0]);
    // 32 bytes of name and 12 of the rest. It must hold before the iterators below step 32 bytes
    // in.
    ASSERT_EQ(saved.size(), 44u);
    EXPECT_EQ(std::string(saved.begin(), saved.begin() + 10), "Stage left");
    // The address comes first, then both info words with the high byte first: 773 is 0x0305 and
    // goes out as 03 05, 9 as 00 09. The three infoBytes close the record.
    EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 32, saved.end()),
              (std::vector<uint8_t>{10, 1, 2, 12, 0x03, 0x05, 0x00, 0x09, 1, 0x0A, 0x0B, 0x0C}));

    const DeviceState& plain = (*devices)[1];
    const std::vector<uint8_t> unsaved = internal::ScanRecord(plain);
    DeviceState factory = FactoryDevice(DeviceKind::kRx, 1, {10, 1, 2, 13}, 1);
    // The name is copied because the factory device has its own default; once name and group
    // agree, the two records must match byte for byte. The twin's saved screen mode, OSD mode and
    // firmware text therefore leave the record alone.
    factory.name = plain.name;
    factory.groupId = plain.groupId;
    EXPECT_EQ(unsaved, internal::ScanRecord(factory));
}

// A factory reset restores the default settings, but not another unit's identity: the twin
// keeps its MAC address, firmware and scan fields.
TEST(SimTwin, AFactoryResetKeepsWhatTheUnitCarries) {
    std::string error;
    auto devices = TwinDevicesFromText(kSite, &error);
    ASSERT_TRUE(devices) << error;
    // A copy, so the device in the list stays as it was loaded and can serve as the reference
    // after the reset.
    DeviceState tx = (*devices)[0];
    internal::FactoryReset(tx, Clock::Millis(0), Clock::Millis(100), 1, 1);
    EXPECT_EQ(tx.mac, (*devices)[0].mac);
    EXPECT_EQ(tx.txFirmwareVersion, "TX 3.1.0");
    EXPECT_EQ(tx.encoderFirmwareVersion, "ENC 2.0");
    // Checked with ASSERT because the next line dereferences it.
    ASSERT_TRUE(tx.scanInfo);
    EXPECT_EQ(tx.scanInfo->infoWord1, 773);
    EXPECT_EQ(tx.NameText(), "KORA-TX-001");  // a setting: back to the default
    // The address survives the reset as well: the unit comes back at the place the site file gave
    // it.
    EXPECT_EQ(tx.address(), (Ipv4{10, 1, 2, 12}));
    // 12000 was saved, so 8000 shows that the reset really replaced the settings.
    EXPECT_EQ(tx.bitrateKbps[0], 8000);
}

TEST(SimTwin, FilesItCannotTwinAreRefusedWithAReason) {
    // Wraps device objects in an otherwise valid file, so that each case built with it has one
    // thing wrong. An empty argument gives an empty device list, which is refused too.
    const auto file = [](const std::string& devices, int version = 1) {
        return R"({"format": "kora-site", "version": )" + std::to_string(version) +
               R"(, "saved": "", "devices": [)" + devices + "]}";
    };
    // Fragments without braces, to be joined inside a case. `at` brings its own leading comma and
    // `tx` has none, so `tx` has to come first.
    const std::string tx = R"("macAddress": "00112233A0F1", "kind": "tx")";
    const std::string at = R"(, "ipAddress": "10.0.0.2")";
    // `says` is a piece of the expected message, enough to show that the file was refused for the
    // intended reason. osdMode is a key receivers may have, yet it is unknown on a transmitter;
    // 65536 is one more than 16 bits hold. The last two cases repeat first a MAC under two
    // addresses, then an address under two MACs.
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"{", "not a site file"},
        {R"({"format": "kora-plan", "version": 1, "devices": []})", "\"format\""},
        {file("{" + tx + at + "}", 2), "version"},
        {file(""), "\"devices\""},
        {file("{" + tx + "}"), "has no \"ipAddress\""},
        {file(R"({"kind": "tx")" + at + "}"), "\"macAddress\""},
        {file(R"({"macAddress": "00112233A0F", "kind": "tx")" + at + "}"), "\"macAddress\""},
        {file(R"({"macAddress": "00112233A0F1", "kind": "enc")" + at + "}"), "\"kind\""},
        {file("{" + tx + at + R"(, "osdMode": 1})"), "unknown key 'osdMode'"},
        {file("{" + tx + at + R"(, "colour": 1})"), "unknown key 'colour'"},
        {file("{" + tx + at + R"(, "groupId": 65536})"), "'groupId' is out of range"},
        {file("{" + tx + at + R"(, "outputPath": 4})"), "'outputPath'"},
        {file("{" + tx + at + R"(, "deviceName": 4})"), "'deviceName'"},
        {file("{" + tx + R"(, "ipAddress": "10.0.0.256"})"), "'ipAddress'"},
        {file("{" + tx + at + R"(, "scan": {"infoWord1": 1, "infoWord2": 2}})"), "\"scan\""},
        {file("{" + tx + at + R"(, "scan": {"infoWord1": 1, "infoWord2": 2,
                                            "infoBytes": "0A0B0Z"}})"),
         "\"scan\""},
        {file("{" + tx + at + "}, {" + tx + R"(, "ipAddress": "10.0.0.3"})"), "given twice"},
        {file("{" + tx + at + R"(}, {"macAddress": "00112233A0F2", "kind": "rx")" + at + "}"),
         "address 10.0.0.2 is given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // New for each case, so a message left from the case before cannot satisfy the search.
        std::string error;
        EXPECT_FALSE(TwinDevicesFromText(c.text, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// Puts the site text into a real file in a folder of its own, because the --site option takes a
// path, and removes the folder after each test.
class DevsimSite : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/kora-devsim-site-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // a test has the file parsed.
        std::ofstream(Site()) << kSite;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string Site() const { return (folder / "site.json").string(); }

    CommandLineResult Parse(std::vector<std::string> args, DevsimCommandLine* out,
                            std::string* message) {
        // The first entry stands for the program name, as in main; the options follow it.
        std::vector<const char*> argv{"kora-devsim"};
        // Taken by reference because argv keeps pointers into these strings. A copy made per round
        // would be gone before the parser ran, while `args` itself lives until this function
        // returns.
        for (const std::string& arg : args) {
            argv.push_back(arg.c_str());
        }
        return ParseDevsimCommandLine(static_cast<int>(argv.size()), argv.data(), out, message);
    }

    std::filesystem::path folder;
};

TEST_F(DevsimSite, TheSiteGivesTheDevicesAndTheOptionsChangeTheRun) {
    DevsimCommandLine out;
    std::string message;
    // Shows both ways to aim a fault: NAME=VALUE@MAC, which needs the site file to find the
    // address, and ADDRESS:NAME.
    ASSERT_EQ(Parse({"--site", Site(), "--fault", "late-reply=300@00112233B0F1", "--fault",
                     "10.1.2.12:no-reply", "--upgrade-seconds", "3", "--clock-speed", "8"},
                    &out, &message),
              CommandLineResult::kRun)
        << message;
    const SimOptions& o = out.options;
    ASSERT_EQ(o.devices.size(), 2u);
    // Addresses come in the order of the site file, transmitter first here.
    EXPECT_EQ(DeviceAddresses(o), (std::vector<Ipv4>{{10, 1, 2, 12}, {10, 1, 2, 13}}));
    EXPECT_EQ(o.txCount, 1);
    ASSERT_EQ(o.faults.size(), 2u);
    EXPECT_EQ(o.faults[0].device, (Ipv4{10, 1, 2, 13}));  // the MAC's device
    EXPECT_EQ(o.faults[0].fault.kind, FaultKind::kLateReply);
    EXPECT_EQ(o.faults[0].fault.value, 300);
    EXPECT_EQ(o.faults[1].device, (Ipv4{10, 1, 2, 12}));
    // Given as 3 seconds, held in milliseconds.
    EXPECT_EQ(o.upgradingTime.count(), 3000);
    EXPECT_DOUBLE_EQ(out.speedUp, 8.0);

    DevsimCommandLine receivers;
    // The filter drops the transmitter from the two devices of the site and leaves the receiver.
    ASSERT_EQ(Parse({"--site", Site(), "--only-kind", "rx"}, &receivers, &message),
              CommandLineResult::kRun)
        << message;
    ASSERT_EQ(receivers.options.devices.size(), 1u);
    EXPECT_FALSE(receivers.options.devices[0].IsTx());
}

TEST_F(DevsimSite, RefusesWhatItCannotRun) {
    // Besides bad values, this covers options that exclude each other: --site already settles the
    // devices, so --tx and --first-address clash with it, and --upgrade-seconds and
    // --upgrading-time set the same time. --only-kind in turn needs a site to filter.
    const std::vector<std::vector<std::string>> cases = {
        {"--site", (folder / "missing.json").string()},
        {"--site", Site(), "--tx", "2"},
        {"--site", Site(), "--first-address", "10.0.0.2"},
        {"--only-kind", "tx"},
        {"--site", Site(), "--only-kind", "encoder"},
        {"--fault", "no-reply@00112233B0F1"},                    // by MAC without a site
        {"--site", Site(), "--fault", "no-reply@00112233B0F9"},  // no such MAC
        {"--site", Site(), "--fault", "bogus@00112233B0F1"},
        {"--site", Site(), "--fault", "10.1.2.99:no-reply"},
        {"--site", Site(), "--upgrade-seconds", "1", "--upgrading-time", "1000"},
        {"--site", Site(), "--clock-speed", "0"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& arg : args) {
            line += arg + " ";
        }
        SCOPED_TRACE(line);
        DevsimCommandLine out;
        std::string message;
        EXPECT_EQ(Parse(args, &out, &message), CommandLineResult::kBad);
        // A refusal has to come with a reason, whichever check it fails.
        EXPECT_FALSE(message.empty());
    }
    DevsimCommandLine out;
    std::string message;
    // The help text comes back through the same string as the error messages, so the caller tells
    // them apart by the result.
    ASSERT_EQ(Parse({"--help"}, &out, &message), CommandLineResult::kHelp);
    for (const char* option :
         {"--site", "--only-kind", "NAME[=VALUE]@MAC", "--upgrade-seconds", "--clock-speed"}) {
        EXPECT_NE(message.find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace kora::sim
