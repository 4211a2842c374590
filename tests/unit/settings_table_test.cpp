// The settings table as data: its orders against its rows, the values a setting takes and how
// they read, and the Update rules that come from the rows rather than from one setting.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/SetupRead.h"
#include "config/SetupUpdate.h"
#include "setup_fake_device.h"

namespace kora {
namespace {

using testing::FakeSetupDevice;
using Calls = std::vector<std::string>;

std::vector<std::string> Keys(const std::vector<const Setting*>& settings) {
    std::vector<std::string> keys;
    for (const Setting* s : settings)
        keys.push_back(s->key);
    return keys;
}

// A setting missing from an order is never read or never written; one of the other kind
// would be sent to a device that has no such command.
TEST(SettingsTable, EachKindReadsEverySettingItHasAndUpdatesEveryWritableOne) {
    for (SetupKind kind : {SetupKind::kTx, SetupKind::kRx}) {
        SCOPED_TRACE(kind == SetupKind::kTx ? "tx" : "rx");
        std::multiset<std::string> has;
        std::multiset<std::string> writable;
        for (const Setting& s : Settings()) {
            if (s.Has(kind)) {
                has.insert(s.key);
                if (!s.ReadOnly())
                    writable.insert(s.key);
            }
        }
        const std::vector<std::string> read = Keys(ReadOrder(kind));
        const std::vector<std::string> update = Keys(UpdateOrder(kind));
        EXPECT_EQ(std::multiset<std::string>(read.begin(), read.end()), has);
        EXPECT_EQ(std::multiset<std::string>(update.begin(), update.end()), writable);
    }
}

TEST(SettingsTable, ValuesASettingTakesFromText) {
    const struct {
        const char* key;
        const char* text;
        std::optional<SettingValue> value;
    } cases[] = {
        {"groupId", "0", int64_t{0}},
        {"groupId", "65535", int64_t{65535}},
        {"groupId", "65536", std::nullopt},
        {"groupId", "+5", std::nullopt},
        {"groupId", "", std::nullopt},
        {"groupId", "00000000001", std::nullopt},  // more than ten digits
        {"uartBaudrate", "2400", int64_t{2400}},
        {"uartBaudrate", "1200", std::nullopt},  // not in the list
        {"hdDownscaleMode", "0", std::nullopt},
        {"hdDownscaleMode", "2", int64_t{2}},
        {"screenMode", "0", int64_t{0}},
        {"dhcpMode", "2", std::nullopt},
        {"ipAddress", "10.0.0.255", Ipv4{10, 0, 0, 255}},
        {"ipAddress", "10.0.0", std::nullopt},
        {"macAddress", "0a1B2c3D4e5F", MacAddress{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}},
        {"macAddress", "0A1B2C3D4E5", std::nullopt},
        {"deviceName", "Caf\xC3\xA9", std::string("Caf\xC3\xA9")},
        {"deviceName", "Caf\xE9", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        const Setting* setting = FindSetting(c.key);
        ASSERT_NE(setting, nullptr);
        EXPECT_EQ(ParseSettingValue(*setting, c.text), c.value);
    }
}

TEST(SettingsTable, ValuesAsText) {
    const struct {
        const char* key;
        SettingValue value;
        std::string text;
    } cases[] = {
        {"dhcpMode", int64_t{1}, "1 (On)"},
        {"dhcpMode", int64_t{2}, "2"},  // outside the list: the number alone
        {"screenMode", int64_t{0}, "0 (Screen Off)"},
        {"hdDownscaleMode", int64_t{2}, "2 (HD -> SD)"},
        {"uartBaudrate", int64_t{9600}, "9600"},  // the item says no more than the number
        {"groupId", int64_t{258}, "258"},
        {"gateway", Ipv4{192, 168, 1, 1}, "192.168.1.1"},
        {"macAddress", MacAddress{0, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, "001B2C3D4E5F"},
        {"deviceName", FakeSetupDevice::Text("Caf\xE9 Nord"), "Caf\xC3\xA9 Nord"},  // Latin-1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(FormatSettingValue(*FindSetting(c.key), c.value), c.text);
    }
}

class TableUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ReadSetup(device, SetupKind::kRx, read), 0);
        device.calls.clear();
    }

    FakeSetupDevice device{SetupKind::kRx};
    SettingValues read;
};

// The address row sends all three addresses, so one of them alone cannot be written.
TEST_F(TableUpdate, RowOfSeveralSettingsNeedsThemAll) {
    SettingValues wanted{{"netmask", Ipv4{255, 255, 0, 0}}};
    EXPECT_FALSE(RunUpdate(device, SetupKind::kRx, read, wanted).AnyWritten());
    wanted["ipAddress"] = read.at("ipAddress");
    wanted["gateway"] = read.at("gateway");
    EXPECT_EQ(RunUpdate(device, SetupKind::kRx, read, wanted).writtenRows, std::vector<int>{5});
    EXPECT_EQ(device.calls, (Calls{"3=10.0.0.5/255.255.0.0/10.0.0.1"}));
}

// A value of another type is no new value: nothing is sent for it.
TEST_F(TableUpdate, ValueOfTheWrongTypeIsNotWritten) {
    const SettingValues wanted{
        {"groupId", std::string("9")}, {"osdMode", Ipv4{1, 2, 3, 4}}, {"screenMode", int64_t{0}}};
    EXPECT_EQ(RunUpdate(device, SetupKind::kRx, read, wanted).writtenRows, std::vector<int>{2});
    EXPECT_EQ(device.calls, (Calls{"257=0"}));
}

// The page's read is the table's, settings of one reply together.
TEST(TableRead, ThePagesReadIsTheTables) {
    FakeSetupDevice device;
    device.hdDownscale = 2;
    SettingValues values;
    ASSERT_EQ(ReadSetup(device, SetupKind::kTx, values), 0);
    SettingValues page;
    ASSERT_EQ(ReadTxSetup(device, page), 0);
    EXPECT_EQ(page, values);
    EXPECT_EQ(values.at("hdDownscaleMode"), SettingValue(int64_t{2}));
    EXPECT_EQ(values.at("netmask"), SettingValue(device.ipSetup.netmask));
    EXPECT_EQ(values.count("osdMode"), 0u);  // a receiver's setting
}

}  // namespace
}  // namespace kora
