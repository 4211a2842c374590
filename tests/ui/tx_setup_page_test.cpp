// The Tx Setup page against simulated transmitters: what both setup pages share, then what
// only the transmitter page has (its fields and lists, the bitrates, the reboot's address).

#include <QLineEdit>

#include <algorithm>

#include "config/SettingsTable.h"
#include "resources/DialogTemplate.h"
#include "setup_page_cases.h"
#include "ui_test_main.h"

namespace kora::test {
namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(Tx, SetupPageCases, ::testing::Types<TxTraits>);

class TxPage : public SetupPageFixture<TxTraits> {};

TEST_F(TxPage, ShowsEveryFieldAsItsMappingSays) {
    Change(0, [](sim::DeviceState& d) {
        d.dhcp = true;
        d.configured = {{10, 1, 2, 3}, {255, 255, 0, 0}, {10, 1, 0, 1}};
        d.groupId = 12345;  // five digits, shown in full
        d.baudRate = 9600;
        d.bitrateKbps = {65535, 6000, 99};
        d.outputPath = 2;
        d.fhdDownscale = 1;
        d.hdDownscale = 2;
        d.txFirmwareVersion = "TX 3.0";
        d.encoderFirmwareVersion = "ENC 2.0";
    });
    Register();
    Open();
    Choose(0);
    ASSERT_TRUE(WaitForButtons());

    EXPECT_TRUE(page->IsItemChecked(res::IDC_TX_DHCP));
    EXPECT_EQ(page->Address(res::IDC_TX_IP), (Ipv4{10, 1, 2, 3}));
    EXPECT_EQ(page->Address(res::IDC_TX_NETMASK), (Ipv4{255, 255, 0, 0}));
    EXPECT_EQ(page->Address(res::IDC_TX_GATEWAY), (Ipv4{10, 1, 0, 1}));
    const struct {
        int id;
        const char* text;
    } texts[] = {
        {res::IDC_TX_GROUP_ID, "12345"},
        {res::IDC_TX_FHD_BITRATE, "65535"},
        {res::IDC_TX_HD_BITRATE, "6000"},
        {res::IDC_TX_SD_BITRATE, "99"},
        {res::IDC_TX_MAC, "024B4F540001"},
        {res::IDC_TX_NAME_EDIT, "KORA-TX-001"},
        {res::IDC_TX_DEVICE_NAME, "KORA-TX-001"},
        {res::IDC_TX_DEVICE_IP, "127.0.0.2"},
        {res::IDC_TX_FW_VERSION, "TX 3.0"},
        {res::IDC_TX_ENCODER_VERSION, "ENC 2.0"},
        {res::IDC_TX_LAN_STATUS, "Link Up"},
        {res::IDC_TX_VIDEO_LOCK, "Lock"},
        {res::IDC_TX_HDCP, "Off"},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(Text(t.id), QString::fromUtf8(t.text)) << t.id;
    }
    const struct {
        int id;
        const char* item;
        int count;
    } lists[] = {
        {res::IDC_TX_OUTPUT_PATH, "Disable Loopthrough Output", 4},
        {res::IDC_TX_BAUDRATE, "9600", 8},
        {res::IDC_TX_FHD_DOWNSCALE, "Full HD -> HD", 3},
        {res::IDC_TX_HD_DOWNSCALE, "HD -> SD", 2},
    };
    for (const auto& l : lists) {
        EXPECT_EQ(SelectedText(l.id), QString::fromUtf8(l.item)) << l.id;
        EXPECT_EQ(page->ComboCount(l.id), l.count) << l.id;
    }
    // Picking other items writes the values they stand for: the HD input's item 0 is 1.
    page->ComboSetCurSel(res::IDC_TX_OUTPUT_PATH, 3);
    page->ComboSetCurSel(res::IDC_TX_FHD_DOWNSCALE, 2);
    page->ComboSetCurSel(res::IDC_TX_HD_DOWNSCALE, 0);
    bed->simulator().ClearLog();
    Click(res::IDC_TX_UPDATE);
    EXPECT_EQ(Writes(Device()), (std::vector<int>{261, 263, 263}));
    const sim::DeviceState d = State();
    EXPECT_EQ(d.outputPath, 3);
    EXPECT_EQ(d.fhdDownscale, 2);
    EXPECT_EQ(d.hdDownscale, 1);
}

TEST_F(TxPage, ValuesOutsideTheListsShowAsExtraItemsAndAreNotRewritten) {
    Change(0, [](sim::DeviceState& d) {
        d.outputPath = 7;
        d.fhdDownscale = 5;
        d.hdDownscale = 0;
    });
    Register();
    Open();
    Choose(0);
    ASSERT_TRUE(WaitForButtons());
    EXPECT_EQ(SelectedText(res::IDC_TX_OUTPUT_PATH), QStringLiteral("7"));
    EXPECT_EQ(SelectedText(res::IDC_TX_FHD_DOWNSCALE), QStringLiteral("5"));
    EXPECT_EQ(SelectedText(res::IDC_TX_HD_DOWNSCALE), QStringLiteral("0"));
    bed->simulator().ClearLog();
    Click(res::IDC_TX_UPDATE);
    EXPECT_TRUE(Writes(Device()).empty());

    // Another transmitter with values inside the lists: the extra items go.
    Choose(1);
    EXPECT_EQ(page->ComboCount(res::IDC_TX_OUTPUT_PATH), 4);
    EXPECT_EQ(SelectedText(res::IDC_TX_OUTPUT_PATH),
              QStringLiteral("Loopthrough and Network Output"));
}

TEST_F(TxPage, TheBitrateEditsHoldOnlyWhatABitrateCanBe) {
    Open();
    for (int id : {res::IDC_TX_FHD_BITRATE, res::IDC_TX_HD_BITRATE, res::IDC_TX_SD_BITRATE}) {
        auto* edit = page->ItemAs<QLineEdit>(id);
        ASSERT_NE(edit, nullptr);
        QTest::keyClicks(edit, QStringLiteral("99999"));
        EXPECT_EQ(edit->text(), QStringLiteral("9999")) << id;
        edit->clear();
        QTest::keyClicks(edit, QStringLiteral("65535"));
        EXPECT_EQ(edit->text(), QStringLiteral("65535")) << id;
    }
}

// The reboot with DHCP off moves the page to the address the IP field shows; with DHCP on the
// device keeps its lease and the page its address.
class TxReboot : public TxPage, public ::testing::WithParamInterface<bool> {};

TEST_P(TxReboot, TalksToTheAddressTheDeviceComesBackAt) {
    const bool dhcp = GetParam();
    Change(0, [dhcp](sim::DeviceState& d) { d.dhcp = dhcp; });
    Register();
    Open();
    Choose(0);
    ASSERT_TRUE(WaitForButtons());
    const Ipv4 oldIp = Device();
    const Ipv4 newIp{127, 0, 0, 9};
    page->SetAddress(res::IDC_TX_IP, newIp);
    Click(res::IDC_TX_UPDATE);
    ASSERT_EQ(State().configured.address, newIp);
    ASSERT_TRUE(WaitForButtons());

    Click(res::IDC_TX_REBOOT);
    EXPECT_FALSE(Enabled(res::IDC_TX_UPDATE));
    EXPECT_FALSE(Enabled(res::IDC_TX_REBOOT));
    EXPECT_TRUE(Enabled(res::IDC_TX_FACTORY_RESET));  // a reboot leaves it as it was
    ASSERT_TRUE(
        WaitUntil([&] { return Text(res::IDC_TX_REBOOT) == QStringLiteral("Reboot(10)"); }));
    bed->simulator().ClearLog();  // command 240 went out before the countdown showed
    ASSERT_TRUE(WaitUntil([&] { return Text(res::IDC_TX_REBOOT) == QStringLiteral("Reboot"); }));

    // Polled at the address the device answers on, and only there.
    const Ipv4 expected = dhcp ? oldIp : newIp;
    ASSERT_TRUE(WaitForButtons());
    ASSERT_TRUE(WaitUntil([&] { return !Codes(expected).empty(); }));
    EXPECT_EQ(page->Devices().items[0].deviceIp, expected);
    EXPECT_TRUE(Codes(dhcp ? newIp : oldIp).empty());
}

INSTANTIATE_TEST_SUITE_P(Dhcp, TxReboot, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "on" : "off"; });

// Where the transmitter comes back is decided when its countdown ends, from the fields as
// they are then: the operator may still correct the address while it counts down.
TEST_F(TxPage, TheRebootTakesTheAddressTheFieldsShowAtTheEndOfTheCountdown) {
    Change(0, [](sim::DeviceState& d) { d.dhcp = false; });
    Register();
    Open();
    Choose(0);
    ASSERT_TRUE(WaitForButtons());
    const Ipv4 oldIp = Device();
    const Ipv4 newIp{127, 0, 0, 9};
    page->SetAddress(res::IDC_TX_IP, newIp);
    Click(res::IDC_TX_UPDATE);
    ASSERT_EQ(State().configured.address, newIp);  // where it comes back after the reboot
    ASSERT_TRUE(WaitForButtons());

    page->SetAddress(res::IDC_TX_IP, oldIp);
    Click(res::IDC_TX_REBOOT);
    ASSERT_TRUE(WaitUntil([&] { return Text(res::IDC_TX_REBOOT).startsWith("Reboot("); }));
    page->SetAddress(res::IDC_TX_IP, newIp);
    ASSERT_TRUE(WaitUntil([&] { return Text(res::IDC_TX_REBOOT) == QStringLiteral("Reboot"); }));
    EXPECT_EQ(page->Devices().items[0].deviceIp, newIp);
    ASSERT_TRUE(WaitForButtons());
    EXPECT_EQ(State().reboots, 1);
}

// A clock fast enough for the factory reset's whole wait for link 1.
class TxPageFast : public TxPage {
protected:
    LoopbackOptions Options() const override {
        LoopbackOptions options = TxPage::Options();
        options.speedUp = 100.0;
        return options;
    }
};

TEST_F(TxPageFast, TheFactoryResetsWaitForTheLinkGivesUpAndShowsTheDeviceAnyway) {
    Register();
    Open();
    Choose(0);
    ASSERT_TRUE(WaitForButtons());
    page->SetItemText(res::IDC_TX_GROUP_ID, QStringLiteral("42"));
    Click(res::IDC_TX_UPDATE);
    // From now on the transmitter reports its link down.
    ASSERT_TRUE(bed->simulator().SetReplyOverride(Device(), 13, {0, 0}));
    Click(res::IDC_TX_FACTORY_RESET);
    const auto start = bed->clock().Now();
    ASSERT_TRUE(WaitUntil([&] { return Text(res::IDC_TX_GROUP_ID) == QStringLiteral("1"); }));
    const auto waited = bed->clock().Now() - start;
    EXPECT_GE(waited, Clock::Millis(11000 + 120000));  // the countdown, then the whole wait
    EXPECT_EQ(page->StatusRunCount(), 1);
}

TEST(DeviceSelector, TheListChangesWithTheCountOrANameAddressOrFirstInfoWord) {
    DeviceInfo a{};
    a.deviceName = {'T', 'x'};
    a.deviceIp = {127, 0, 0, 2};
    a.infoWord1 = 0x0204;
    a.infoWord2 = 1;
    const DeviceList shown{{a}};
    const struct {
        const char* what;
        std::function<void(DeviceInfo&)> change;
        bool changed;
    } cases[] = {
        {"nothing", [](DeviceInfo&) {}, false},
        {"a name byte after its end", [](DeviceInfo& d) { d.deviceName[31] = 'x'; }, true},
        {"the address", [](DeviceInfo& d) { d.deviceIp[3] = 3; }, true},
        {"infoWord1", [](DeviceInfo& d) { d.infoWord1 = 0x0205; }, true},
        {"infoWord2", [](DeviceInfo& d) { d.infoWord2 = 7; }, false},
        {"infoBytes",
         [](DeviceInfo& d) {
             d.infoBytes = {1, 1, 1};
         },
         false},
    };
    for (const auto& c : cases) {
        DeviceList fresh = shown;
        c.change(fresh.items[0]);
        EXPECT_EQ(DeviceSelector::DeviceListChanged(shown, fresh), c.changed) << c.what;
    }
    EXPECT_TRUE(DeviceSelector::DeviceListChanged(shown, DeviceList{{a, a}}));
    EXPECT_TRUE(DeviceSelector::DeviceListChanged(DeviceList{}, DeviceList{}));  // first visit
}

TEST(SettingsBinding, AMacTextIsReadAsDigitPairsWithMissingDigitsZero) {
    const struct {
        const char* text;
        MacAddress mac;
    } cases[] = {
        {"024B4F540001", {0x02, 0x4B, 0x4F, 0x54, 0x00, 0x01}},
        {"abcdef", {0xAB, 0xCD, 0xEF, 0, 0, 0}},
        {"1", {0x10, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0}},
        {"zz12", {0x00, 0x12, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsBinding::MacFromText(c.text), c.mac) << c.text;
    }
}

// The settings table and the page templates agree: each setting a kind reads has its control
// on that kind's page, one the operator can change when Update writes the setting and a label
// when nothing writes it. A control id pointing elsewhere would leave the setting unshown.
TEST(SettingsBinding, EverySettingAKindReadsHasAFittingControlOnItsPage) {
    const struct {
        SetupKind kind;
        int templateId;
    } pages[] = {{SetupKind::kTx, res::IDD_TX_SETUP}, {SetupKind::kRx, res::IDD_RX_SETUP}};
    for (const auto& page : pages) {
        const res::DialogTemplate* t = res::FindDialogTemplate(page.templateId);
        ASSERT_NE(t, nullptr) << page.templateId;
        for (const Setting* setting : ReadOrder(page.kind)) {
            const int id = page.kind == SetupKind::kTx ? setting->txControl : setting->rxControl;
            const auto control =
                std::find_if(t->controls.begin(), t->controls.end(),
                             [id](const res::ControlTemplate& c) { return c.id == id; });
            ASSERT_NE(control, t->controls.end()) << setting->key << " on " << page.templateId;
            const res::ControlKind kind = control->kind;
            if (setting->ReadOnly()) {
                EXPECT_EQ(kind, res::ControlKind::Static) << setting->key;
            } else {
                EXPECT_TRUE(kind == res::ControlKind::Edit || kind == res::ControlKind::CheckBox ||
                            kind == res::ControlKind::DropDownList ||
                            kind == res::ControlKind::IpAddress)
                    << setting->key;
            }
        }
    }
}

}  // namespace
}  // namespace kora::test
