// Every row of the settings table against the simulator on loopback: the read command and
// selector it declares are what goes out, the value read is the device's, a change is written
// as the bytes the device expects (and as nothing else), and the read after it gives it back.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/SetupRead.h"
#include "config/SetupUpdate.h"
#include "discovery/DeviceRegistry.h"
#include "tests/support/loopback_bed.h"

namespace kora {
namespace {

using test::LoopbackBed;

std::string Hex(uint8_t byte) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", byte);
    return b;
}

// The bytes command 29 carries for an ASCII name: the text, then zeros to 32 bytes.
std::string NameHex(const std::string& text) {
    std::string hex;
    for (char c : text)
        hex += Hex(static_cast<uint8_t>(c));
    return hex + std::string(2 * (32 - text.size()), '0');
}

const char* KindName(SetupKind kind) {
    return kind == SetupKind::kTx ? "tx" : "rx";
}

using DeviceValue = std::function<SettingValue(const sim::DeviceState&)>;

struct SettingCase {
    SetupKind kind;
    std::string key;
    DeviceValue fromDevice;  // what the device holds
    std::string newValue;    // as kora-ctl takes it; empty for a read-only setting
    std::string written;     // the write request, "code:payload-hex"
};

class SettingsTableOverLink : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bed.Ready()) << bed.Error(); }

    // Known addresses for the address rows to write next to; the devices answer on others.
    bool KnownAddresses(const Ipv4& device) {
        return bed.simulator().WithDevice(device, [](sim::DeviceState& d) {
            d.configured = {{127, 0, 0, 50}, {255, 0, 0, 0}, {127, 0, 0, 1}};
        });
    }

    Ipv4 Address(SetupKind kind) { return kind == SetupKind::kTx ? bed.Tx() : bed.Rx(); }

    // The cases of both kinds: every setting a kind has, with a value to change it to.
    std::vector<SettingCase> Cases() {
        const auto integer = [](auto member) -> DeviceValue {
            return [member](const sim::DeviceState& d) {
                return SettingValue(static_cast<int64_t>(member(d)));
            };
        };
        const auto bytes = [](auto member) -> DeviceValue {
            return [member](const sim::DeviceState& d) { return SettingValue(member(d)); };
        };
        const DeviceValue name = [](const sim::DeviceState& d) {
            DeviceText32 text{};
            std::copy(d.name.begin(), d.name.end(), text.begin());
            return SettingValue(text);
        };
        const std::string kAddressHex = "7F000032", kNetmaskHex = "FF000000",
                          kGatewayHex = "7F000001";
        std::vector<SettingCase> cases;
        for (SetupKind kind : {SetupKind::kTx, SetupKind::kRx}) {
            const std::vector<SettingCase> common = {
                {kind, "deviceName", name, "Stage left", "29:" + NameHex("Stage left")},
                {kind, "dhcpMode", integer([](const auto& d) { return d.dhcp ? 1 : 0; }), "1",
                 "1:01"},
                {kind, "ipAddress", bytes([](const auto& d) { return d.configured.address; }),
                 "127.0.0.77", "3:7F00004D" + kNetmaskHex + kGatewayHex},
                {kind, "netmask", bytes([](const auto& d) { return d.configured.netmask; }),
                 "255.255.0.0", "3:" + kAddressHex + "FFFF0000" + kGatewayHex},
                {kind, "gateway", bytes([](const auto& d) { return d.configured.gateway; }),
                 "127.0.0.254", "3:" + kAddressHex + kNetmaskHex + "7F0000FE"},
                {kind, "uartBaudrate", integer([](const auto& d) { return d.baudRate; }), "9600",
                 "7:00002580"},
                {kind, "groupId", integer([](const auto& d) { return d.groupId; }), "258",
                 "5:0102"},
                {kind, "macAddress", bytes([](const auto& d) { return MacAddress(d.mac); }),
                 "0A1B2C3D4E5F", "9:0A1B2C3D4E5F"},
            };
            cases.insert(cases.end(), common.begin(), common.end());
        }
        const SetupKind tx = SetupKind::kTx;
        const SetupKind rx = SetupKind::kRx;
        const Ipv4 followed = bed.Tx();
        const std::vector<SettingCase> own = {
            {tx, "fHdKBitrate", integer([](const auto& d) { return d.bitrateKbps[0]; }), "9000",
             "257:002328"},
            {tx, "hdKBitrate", integer([](const auto& d) { return d.bitrateKbps[1]; }), "5000",
             "257:011388"},
            {tx, "sdKBitrate", integer([](const auto& d) { return d.bitrateKbps[2]; }), "1000",
             "257:0203E8"},
            {tx, "outputPath", integer([](const auto& d) { return d.outputPath; }), "3", "261:03"},
            {tx, "fHdDownscaleMode", integer([](const auto& d) { return d.fhdDownscale; }), "2",
             "263:0002"},
            {tx, "hdDownscaleMode", integer([](const auto& d) { return d.hdDownscale; }), "2",
             "263:0102"},
            {tx, "txFirmwareVersion",
             [](const auto& d) { return SettingValue(d.txFirmwareVersion); }, "", ""},
            {tx, "encoderFirmwareVersion",
             [](const auto& d) { return SettingValue(d.encoderFirmwareVersion); }, "", ""},
            {rx, "screenMode", integer([](const auto& d) { return d.screenMode; }), "0", "257:00"},
            {rx, "osdMode", integer([](const auto& d) { return d.osdMode; }), "2", "265:02"},
            // The receiver follows the transmitter of its group ID (both were moved to 258).
            {rx, "txIp", [followed](const auto&) { return SettingValue(followed); }, "", ""},
            {rx, "rxFirmwareVersion", [](const auto& d) { return SettingValue(d.firmwareVersion); },
             "", ""},
        };
        cases.insert(cases.end(), own.begin(), own.end());
        return cases;
    }

    LoopbackBed bed;
};

TEST_F(SettingsTableOverLink, EverySettingIsReadWrittenAndReadBackAsItsRowSays) {
    const std::vector<SettingCase> cases = Cases();

    // A row added to the table without a case here fails this test.
    std::set<std::pair<SetupKind, std::string>> covered;
    for (const auto& c : cases)
        covered.insert({c.kind, c.key});
    for (const Setting& setting : Settings()) {
        for (SetupKind kind : {SetupKind::kTx, SetupKind::kRx}) {
            EXPECT_EQ(covered.count({kind, setting.key}) != 0, setting.Has(kind))
                << setting.key << " " << KindName(kind);
        }
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(KindName(c.kind)) + " " + c.key);
        const Setting* setting = FindSetting(c.key);
        ASSERT_NE(setting, nullptr);
        ASSERT_TRUE(setting->Has(c.kind));
        const Ipv4 address = Address(c.kind);
        Device device(bed.link(), address, c.kind);

        ASSERT_TRUE(KnownAddresses(address));

        // The read: one request with the row's code and selector, and the device's value.
        bed.simulator().ClearLog();
        ReadParts parts;
        ASSERT_EQ(setting->read.read(device, setting->read.selector, parts), 0);
        EXPECT_EQ(test::TcpRequests(bed.simulator()),
                  std::vector<std::string>{std::to_string(setting->read.code) + ":" +
                                           Hex(setting->read.selector)});
        const SettingValue onDevice = c.fromDevice(*bed.simulator().Device(address));
        EXPECT_TRUE(SameSetting(parts[setting->read.part], onDevice))
            << FormatSettingValue(*setting, parts[setting->read.part]) << " vs "
            << FormatSettingValue(*setting, onDevice);

        EXPECT_EQ(setting->ReadOnly(), c.newValue.empty());
        if (setting->ReadOnly())
            continue;

        // The write: Update with every value as read but this one writes exactly its row.
        SettingValues read;
        ASSERT_EQ(ReadSetup(device, c.kind, read), 0);
        const auto changed = ParseSettingValue(*setting, c.newValue);
        ASSERT_TRUE(changed.has_value());
        ASSERT_FALSE(SameSetting(read.at(c.key), *changed)) << "pick a value the device lacks";
        SettingValues wanted = read;
        wanted[c.key] = *changed;
        bed.simulator().ClearLog();
        const UpdateOutcome outcome = RunUpdate(device, c.kind, read, wanted);
        EXPECT_FALSE(outcome.Failed());
        ASSERT_EQ(outcome.writtenRows.size(), 1u);
        EXPECT_STREQ(UpdateRowName(c.kind, outcome.writtenRows[0]), setting->write.row);
        EXPECT_EQ(test::TcpRequests(bed.simulator()), std::vector<std::string>{c.written});
        EXPECT_EQ(c.written.substr(0, c.written.find(':')), std::to_string(setting->write.code));

        // The read after it gives the new value back.
        ASSERT_EQ(setting->read.read(device, setting->read.selector, parts), 0);
        EXPECT_TRUE(SameSetting(parts[setting->read.part], *changed))
            << FormatSettingValue(*setting, parts[setting->read.part]);
    }
}

}  // namespace
}  // namespace kora
