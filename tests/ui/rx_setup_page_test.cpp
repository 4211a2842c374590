// The Rx Setup page against simulated receivers: what both setup pages share, then what only
// the receiver page has (its fields and lists, the address of the transmitter it follows).

#include "setup_page_cases.h"
#include "ui_test_main.h"

namespace kora::test {
namespace {

// Runs the shared setup page cases for the receiver and adds checks that concern it alone. A test
// may shape a simulated device through Change or a reply override; it then registers the devices,
// opens the page and chooses one by index. Since the values arrive while the event loop turns, it
// waits for the link text or the buttons before comparing fields, or the writes the simulator
// logged after an Update.
INSTANTIATE_TYPED_TEST_SUITE_P(Rx, SetupPageCases, ::testing::Types<RxTraits>);

class RxPage : public SetupPageFixture<RxTraits> {
protected:
    QString TxIp() const { return Text(res::IDC_RX_TX_DEVICE_IP); }
};

TEST_F(RxPage, ShowsEveryFieldAsItsMappingSays) {
    Change(0, [](sim::DeviceState& d) {
        d.dhcp = true;
        d.configured = {{10, 1, 2, 3}, {255, 255, 0, 0}, {10, 1, 0, 1}};
        d.groupId = 12345;
        d.baudRate = 4800;
        // Mode 0 reads "Screen Off" although item 0 of the list is "Screen On", so the text has to
        // be found by value and not by position.
        d.screenMode = 0;
        d.osdMode = 2;
        d.firmwareVersion = "RX 9";
    });
    Register();
    Open();
    Choose(0);
    ASSERT_TRUE(WaitForLan("Link Up"));

    EXPECT_TRUE(page->IsItemChecked(res::IDC_RX_DHCP));
    EXPECT_EQ(page->Address(res::IDC_RX_IP), (Ipv4{10, 1, 2, 3}));
    EXPECT_EQ(page->Address(res::IDC_RX_NETMASK), (Ipv4{255, 255, 0, 0}));
    EXPECT_EQ(page->Address(res::IDC_RX_GATEWAY), (Ipv4{10, 1, 0, 1}));
    const struct {
        int id;
        const char* text;
    } texts[] = {
        {res::IDC_RX_GROUP_ID, "12345"},        {res::IDC_RX_MAC, "024B4F520001"},
        {res::IDC_RX_NAME_EDIT, "KORA-RX-001"}, {res::IDC_RX_DEVICE_NAME, "KORA-RX-001"},
        {res::IDC_RX_DEVICE_IP, "127.0.0.4"},   {res::IDC_RX_FW_VERSION, "RX 9"},
        {res::IDC_RX_VIDEO_LOCK, "Lock"},       {res::IDC_RX_HDCP, "Off"},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(Text(t.id), QString::fromUtf8(t.text)) << t.id;
    }
    EXPECT_EQ(SelectedText(res::IDC_RX_BAUDRATE), QStringLiteral("4800"));
    EXPECT_EQ(SelectedText(res::IDC_RX_SCREEN_MODE), QStringLiteral("Screen Off"));
    EXPECT_EQ(SelectedText(res::IDC_RX_OSD_MODE), QStringLiteral("Info Display Off Mode"));

    // "Screen On" stands for 1, the OSD items for their index.
    page->ComboSetCurSel(res::IDC_RX_SCREEN_MODE, 0);
    page->ComboSetCurSel(res::IDC_RX_OSD_MODE, 1);
    // Emptied so that only the writes of the coming Update are compared.
    bed->simulator().ClearLog();
    Click(res::IDC_RX_UPDATE);
    // Only the two changed lists lead to writes: the screen mode goes from 0 to 1 and the OSD mode
    // from 2 to 1.
    EXPECT_EQ(Writes(Device()), (std::vector<int>{257, 265}));
    EXPECT_EQ(State().screenMode, 1);
    EXPECT_EQ(State().osdMode, 1);
}

TEST_F(RxPage, ModesOutsideTheListsAndTheBoxAreShownAsReadAndNotRewritten) {
    Change(0, [](sim::DeviceState& d) {
        d.screenMode = 5;
        d.osdMode = 9;
    });
    // A DHCP mode of 2 shows unchecked.
    ASSERT_TRUE(bed->simulator().SetReplyOverride(Device(), 21, {0, 2}));
    Register();
    Open();
    Choose(0);
    ASSERT_TRUE(WaitForButtons());
    EXPECT_EQ(SelectedText(res::IDC_RX_SCREEN_MODE), QStringLiteral("5"));
    EXPECT_EQ(SelectedText(res::IDC_RX_OSD_MODE), QStringLiteral("9"));
    EXPECT_FALSE(page->IsItemChecked(res::IDC_RX_DHCP));
    bed->simulator().ClearLog();
    Click(res::IDC_RX_UPDATE);
    // Nothing was edited, so nothing may be written. Turning 5, 9 or the DHCP mode of 2 into a
    // listed value would show up here as a write.
    EXPECT_TRUE(Writes(Device()).empty());
}

TEST_F(RxPage, TheTransmitterAddressIsShownOnceTheLinkIsUpAndKeptWhenItGoesDown) {
    Register();
    Open();
    EXPECT_EQ(TxIp(), QStringLiteral("-----"));
    // The link goes down before the device is chosen, so the page never sees it up at first.
    Change(0, [](sim::DeviceState& d) { d.link = 0; });
    Choose(0);
    ASSERT_TRUE(WaitForLan("Link Down"));
    // An address that must not appear cannot be waited for, so the page gets 200 ms in which a
    // wrong one could show.
    Pump(200ms);
    EXPECT_EQ(TxIp(), QStringLiteral("0.0.0.0"));  // from the start, while the link is down

    Change(0, [](sim::DeviceState& d) { d.link = 1; });
    // The address arrives by itself once the link is up, without choosing the device again.
    ASSERT_TRUE(WaitUntil([&] { return TxIp() == QStringLiteral("127.0.0.2"); }));
    EXPECT_EQ(Text(res::IDC_RX_LAN_STATUS), QStringLiteral("Link Up"));

    Change(0, [](sim::DeviceState& d) { d.link = 0; });
    ASSERT_TRUE(WaitForLan("Link Down"));
    Pump(200ms);
    // The last known address stays and does not fall back to 0.0.0.0.
    EXPECT_EQ(TxIp(), QStringLiteral("127.0.0.2"));
}

TEST_F(RxPage, AFirstTransmitterAddressOfAllOnesIsNotShown) {
    ASSERT_TRUE(bed->simulator().SetReplyOverride(Device(), 263, {255, 255, 255, 255}));
    Register();
    Open();
    Choose(0);
    ASSERT_TRUE(WaitForButtons());
    // Allows time for the overridden reply to be read, as enabled buttons alone do not prove that
    // it was.
    Pump(200ms);
    EXPECT_EQ(TxIp(), QStringLiteral("0.0.0.0"));
}

TEST_F(RxPage, ARebootTakesAllFourButtonsUntilTheLinkIsBack) {
    Register();
    Open();
    Choose(1);
    ASSERT_TRUE(WaitForButtons());
    Click(res::IDC_RX_REBOOT);
    // Looked at before any wait, so the buttons have to be off as soon as the click is handled.
    for (int id : {res::IDC_RX_UPDATE, res::IDC_RX_REBOOT, res::IDC_RX_FIRMWARE_UPGRADE,
                   res::IDC_RX_FACTORY_RESET}) {
        EXPECT_FALSE(Enabled(id)) << id;
    }
    // The counting caption has to be seen first; waiting for plain "Reboot" alone could succeed
    // before the countdown began.
    ASSERT_TRUE(WaitUntil([&] { return Text(res::IDC_RX_REBOOT).startsWith("Reboot("); }));
    ASSERT_TRUE(WaitUntil([&] { return Text(res::IDC_RX_REBOOT) == "Reboot"; }));
    ASSERT_TRUE(WaitForButtons());
    EXPECT_EQ(State(1).reboots, 1);
    // The entry in the page's list still has the device's address after the reboot.
    EXPECT_EQ(page->Devices().items[1].deviceIp, Device(1));
}

}  // namespace
}  // namespace kora::test
