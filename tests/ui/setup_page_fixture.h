/*
 * Gives each test its own simulated devices, registry, message recorder and page, and turns the
 * simulator's request log into lists of command codes to compare. The traits types supply the page
 * class, control ids and command codes for one device kind, so the fixture and the tests are
 * written once. The steps build on each other: change the bed or a device, register, open, choose,
 * click. The page works on the bed's link and clock, so it has to be destroyed before the bed.
 */
#pragma once

// A Tx or Rx Setup page against simulated devices on loopback, on a fast clock: the
// registry filled as a scan would fill it, the page built and shown as the sheet shows it,
// and the simulator's request log to see what went over the wire.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/PageCommands.h"
#include "config/gui/KORA_Rx_SetupDlg.h"
#include "config/gui/KORA_Tx_SetupDlg.h"
#include "discovery/DeviceRegistry.h"
#include "event_wait.h"
#include "resources/ResourceIds.h"
#include "tests/support/loopback_bed.h"
#include "ui/Prompts.h"
#include "upgrade/gui/CRxUpgradeDialog.h"
#include "upgrade/gui/CTxUpgradeDialog.h"

namespace kora::test {

using namespace std::chrono_literals;

struct Message {
    QString caption;
    QString text;
    ui::MessageIcon icon;
};

// Records each box and returns at once, where a real one would wait for the operator and block the
// test.
class RecordingPrompter : public ui::Prompter {
public:
    void ShowMessage(QWidget*, const QString& caption, const QString& text,
                     ui::MessageIcon icon) override {
        messages.push_back({caption, text, icon});
    }
    QString OpenFile(QWidget*, const QString&) override { return {}; }
    std::vector<Message> messages;
};

// RxTraits has to offer the same member names, because the fixture and the typed tests reach them
// only through the template parameter.
struct TxTraits {
    using Page = KORA_Tx_SetupDlg;
    static constexpr uint8_t kKind = kKindTx;
    static constexpr int kSelector = res::IDC_TX_DEVICE_COMBO;
    static constexpr int kUpdate = res::IDC_TX_UPDATE;
    static constexpr int kReboot = res::IDC_TX_REBOOT;
    static constexpr int kUpgrade = res::IDC_TX_FIRMWARE_UPGRADE;
    static constexpr int kReset = res::IDC_TX_FACTORY_RESET;
    static constexpr int kLan = res::IDC_TX_LAN_STATUS;
    static constexpr int kLock = res::IDC_TX_VIDEO_LOCK;
    static constexpr int kHdcp = res::IDC_TX_HDCP;
    static constexpr int kNameEdit = res::IDC_TX_NAME_EDIT;
    static constexpr int kNameLabel = res::IDC_TX_DEVICE_NAME;
    static constexpr int kDeviceIp = res::IDC_TX_DEVICE_IP;
    static constexpr int kFirmware = res::IDC_TX_FW_VERSION;
    static constexpr int kGroupId = res::IDC_TX_GROUP_ID;
    static constexpr int kBaudRate = res::IDC_TX_BAUDRATE;
    static constexpr int kDhcp = res::IDC_TX_DHCP;
    static constexpr int kIp = res::IDC_TX_IP;
    static constexpr int kNetmask = res::IDC_TX_NETMASK;
    static constexpr int kGateway = res::IDC_TX_GATEWAY;
    static constexpr int kMac = res::IDC_TX_MAC;
    // This is the last code in ReadCodes for either kind, but the number differs: 271 here and 269
    // for Rx, while 269 is a different read on a Tx.
    static constexpr int kFirmwareCode = 271;
    using UpgradeDialog = CTxUpgradeDialog;
    static constexpr const char* kUpgradeCaption = "Tx Upgrade";
    // A factory called with the link and the clock when the page is built; what it returns lets
    // the page open its upgrade dialog.
    static constexpr auto Opener = TxUpgradeOpener;

    // The order is part of what the tests check, and so are repeats: 265 goes out three times in a
    // row.
    static std::vector<int> ReadCodes() {
        return {31, 21, 25, 19, 23, 265, 265, 265, 267, 269, 27, 271};
    }
    static bool IsStatus(int code) { return code == 13 || code == 15 || code == 17; }
    // The sets cannot be shared between the kinds: 265 is a read here and a write on an Rx, and
    // 261 is the reverse.
    static bool IsWrite(int code) {
        static const std::set<int> writes{1, 3, 5, 7, 9, 29, 257, 261, 263};
        return writes.count(code) != 0;
    }
    static Ipv4 Device(const LoopbackBed& bed, size_t i) { return bed.Tx(i); }
};

struct RxTraits {
    using Page = KORA_Rx_SetupDlg;
    static constexpr uint8_t kKind = kKindRx;
    static constexpr int kSelector = res::IDC_RX_DEVICE_COMBO;
    static constexpr int kUpdate = res::IDC_RX_UPDATE;
    static constexpr int kReboot = res::IDC_RX_REBOOT;
    static constexpr int kUpgrade = res::IDC_RX_FIRMWARE_UPGRADE;
    static constexpr int kReset = res::IDC_RX_FACTORY_RESET;
    static constexpr int kLan = res::IDC_RX_LAN_STATUS;
    static constexpr int kLock = res::IDC_RX_VIDEO_LOCK;
    static constexpr int kHdcp = res::IDC_RX_HDCP;
    static constexpr int kNameEdit = res::IDC_RX_NAME_EDIT;
    static constexpr int kNameLabel = res::IDC_RX_DEVICE_NAME;
    static constexpr int kDeviceIp = res::IDC_RX_DEVICE_IP;
    static constexpr int kFirmware = res::IDC_RX_FW_VERSION;
    static constexpr int kGroupId = res::IDC_RX_GROUP_ID;
    static constexpr int kBaudRate = res::IDC_RX_BAUDRATE;
    static constexpr int kDhcp = res::IDC_RX_DHCP;
    static constexpr int kIp = res::IDC_RX_IP;
    static constexpr int kNetmask = res::IDC_RX_NETMASK;
    static constexpr int kGateway = res::IDC_RX_GATEWAY;
    static constexpr int kMac = res::IDC_RX_MAC;
    static constexpr int kFirmwareCode = 269;
    using UpgradeDialog = CRxUpgradeDialog;
    static constexpr const char* kUpgradeCaption = "Rx Upgrade";
    static constexpr auto Opener = RxUpgradeOpener;

    // Includes 263, which IsStatus also accepts, so a list compared with NonStatusCodes must be
    // filtered first; ten codes then become nine.
    static std::vector<int> ReadCodes() { return {21, 25, 19, 23, 261, 27, 31, 263, 267, 269}; }
    // 263 is polled as well as read.
    static bool IsStatus(int code) { return code == 263 || TxTraits::IsStatus(code); }
    static bool IsWrite(int code) {
        static const std::set<int> writes{1, 3, 5, 7, 9, 29, 257, 265};
        return writes.count(code) != 0;
    }
    static Ipv4 Device(const LoopbackBed& bed, size_t i) { return bed.Rx(i); }
};

// Two transmitters and two receivers; the page of `Traits` on them.
template <class Traits>
class SetupPageFixture : public ::testing::Test {
protected:
    using Page = typename Traits::Page;

    // Tests that need another bed override this.
    virtual LoopbackOptions Options() const {
        LoopbackOptions options;
        options.txCount = 2;
        options.rxCount = 2;
        // Twenty seconds of the bed's clock pass in one real second: a 3 s downtime takes 150 ms
        // and a 10 s reply timeout half a second.
        options.speedUp = 20.0;
        options.sim.rebootDowntime = Clock::Millis(3000);
        options.sim.factoryResetDowntime = Clock::Millis(3000);
        return options;
    }

    // A fatal failure here keeps googletest from running the test body, so tests may use the bed
    // without checking it.
    void SetUp() override {
        bed = std::make_unique<LoopbackBed>(Options());
        ASSERT_TRUE(bed->Ready()) << bed->Error();
    }

    void TearDown() override {
        page.reset();  // stops and joins the page's workers before the link goes
        bed.reset();
    }

    // A fresh bed on a slower clock (before the page is opened), for tests that watch a
    // countdown step by step: at 2.0 a step takes half a second.
    void UseSpeedUp(double speedUp) {
        LoopbackOptions options = Options();
        options.speedUp = speedUp;
        // Releases the old bed first; assigning the new one directly would build it while the old
        // one still exists. Changes already made to the old devices are lost, so Change must come
        // after this call.
        bed.reset();
        bed = std::make_unique<LoopbackBed>(options);
        // A failed ASSERT leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(bed->Ready()) << bed->Error();
    }

    // Files every simulated device of the page's kind, as a scan would.
    void Register() {
        for (const sim::DeviceState& d : bed->simulator().Devices()) {
            if (static_cast<uint8_t>(d.kind) != Traits::kKind) {
                continue;
            }
            DeviceInfo info{};
            // The name is taken as raw bytes, so one that is not UTF-8 reaches the page unaltered.
            // It is copied now: a name changed on the device later does not show in the registry.
            info.deviceName = d.name;
            info.deviceIp = d.address();
            info.infoWord1 = 0x0204;
            info.infoWord2 = d.groupId;
            info.deviceKind = static_cast<uint8_t>(d.kind);
            db.AddScannedDevice(info);
        }
        // The selector follows this order, and the tests rely on item i being Device(i).
        db.SortDeviceLists();
    }

    // The page as the sheet brings it up: built, initialised, activated and shown.
    void Open() {
        page = std::make_unique<Page>(bed->link(), db, bed->clock(),
                                      Traits::Opener(bed->link(), bed->clock()));
        page->CreateControls();
        page->OnInitDialog();
        page->OnSetActive();
        page->show();
        // Waits until the window is really on screen, so that simulated mouse clicks reach its
        // controls.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }

    // The operator picks item `index` of the device selector.
    void Choose(int index) {
        auto* selector = page->template ItemAs<QComboBox>(Traits::kSelector);
        ASSERT_NE(selector, nullptr);
        selector->setCurrentIndex(index);
        // setCurrentIndex does not emit activated, which Qt reserves for a choice by the user, so
        // it is emitted here. It goes out even when the index stays the same, which is how a test
        // chooses the same device again.
        emit selector->activated(index);
    }

    void Click(int id) {
        auto* button = page->template ItemAs<QAbstractButton>(id);
        ASSERT_NE(button, nullptr);
        // click() on a disabled button does nothing, and a test expecting no traffic would then
        // pass for the wrong reason.
        ASSERT_TRUE(button->isEnabled()) << id;
        button->click();
    }

    Ipv4 Device(size_t i = 0) const { return Traits::Device(*bed, i); }

    // Command codes the device received over TCP, in order.
    std::vector<int> Codes(const Ipv4& device) const {
        std::vector<int> codes;
        for (const sim::LogEntry& e : bed->simulator().Log()) {
            // Entries of other protocols or devices are skipped, so each device's order can be
            // checked on its own.
            if (e.proto == "tcp" && e.device == device) {
                codes.push_back(e.code);
            }
        }
        return codes;
    }
    std::vector<int> Codes() const { return Codes(Device()); }
    // Without the status polls.
    std::vector<int> NonStatusCodes(const Ipv4& device) const {
        std::vector<int> codes = Codes(device);
        codes.erase(std::remove_if(codes.begin(), codes.end(), Traits::IsStatus), codes.end());
        return codes;
    }
    // Drops reads and polls, and also commands such as factory reset, 35, which is not in the
    // write sets.
    std::vector<int> Writes(const Ipv4& device) const {
        std::vector<int> codes = Codes(device);
        codes.erase(
            std::remove_if(codes.begin(), codes.end(), [](int c) { return !Traits::IsWrite(c); }),
            codes.end());
        return codes;
    }

    // Returns a copy, so editing it does not touch the device; Change does that. An unknown
    // address gives a default state, not a failure.
    sim::DeviceState State(size_t i = 0) const {
        return bed->simulator().Device(Device(i)).value_or(sim::DeviceState{});
    }
    // Runs fn on the simulator's own state. The page notices at its next read or poll, not at
    // once.
    void Change(size_t i, const std::function<void(sim::DeviceState&)>& fn) {
        ASSERT_TRUE(bed->simulator().WithDevice(Device(i), fn));
    }

    QString Text(int id) const { return page->ItemText(id); }
    bool Enabled(int id) const { return page->IsItemEnabled(id); }
    QString SelectedText(int id) const {
        const int sel = page->ComboGetCurSel(id);
        // No selection is index -1 and gives an empty text.
        return sel < 0 ? QString() : page->ComboText(id, sel);
    }
    // Until the status thread showed `lan` in the link label.
    bool WaitForLan(const char* lan) {
        return WaitUntil([&] { return Text(Traits::kLan) == QString::fromUtf8(lan); });
    }
    // Until the status thread enabled the buttons (link 1).
    bool WaitForButtons() {
        return WaitUntil([&] { return Enabled(Traits::kUpdate); });
    }

    std::unique_ptr<LoopbackBed> bed;
    DeviceInfoDb db;
    RecordingPrompter prompter;
    // Puts the recorder in place of the real message boxes for the life of the test. It refers to
    // prompter and so must be declared after it, since members are destroyed in reverse order.
    ui::ScopedPrompter usePrompter{prompter};
    // Empty until Open is called, so the helpers that read or click controls must not be used
    // before that.
    std::unique_ptr<Page> page;
};

}  // namespace kora::test
