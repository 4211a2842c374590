// The whole program against simulated devices on loopback: a scan, the Tx and Rx Setup pages
// with a device chosen (their screenshots are written to screenshots/ in the working
// directory), and closing with Esc while the pages talk to a device.

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QTimer>

#include <atomic>

#include "app/CKORA_Control_CenterApp.h"
#include "app/CMyPropertySheet.h"
#include "discovery/gui/CKORA_Control_CenterDlg.h"
#include "setup_page_fixture.h"
#include "ui_test_main.h"

namespace kora::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The cast gives null when the page at that index is of another class, so a wrong index can be
// caught with an assertion before the pointer is used.
template <class Page>
Page* PageOf(CMyPropertySheet& sheet, int index) {
    return dynamic_cast<Page*>(sheet.GetPage(index));
}

// Chooses an entry the way an operator does. In Qt, setCurrentIndex does not send activated, which
// is kept for user actions, so the signal is emitted by hand. The index is set first so that a
// handler reading the combo box finds the new choice. A failed assertion leaves this helper but
// not its caller.
template <class Page>
void Choose(Page* page, int selector, int index) {
    auto* combo = page->template ItemAs<QComboBox>(selector);
    ASSERT_NE(combo, nullptr);
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    // Returning false lets the event go on to the widget, so counting does not suppress the
    // painting. Paints of child widgets are separate events for other objects and are not counted
    // here.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
    int paints = 0;
};

LoopbackOptions BedOptions(double speedUp) {
    LoopbackOptions options;
    options.speedUp = speedUp;
    options.scanDestination = Ipv4{127, 0, 0, 1};  // every simulated device answers
    return options;
}

// InitInstance blocks for as long as the sheet is open, so the steps run inside onRunning and
// leave their results in locals that are checked afterwards. The flags start false, which makes a
// step that was not reached fail its check.
TEST(SetupPagesApp, ScanThenBothPagesWithADeviceChosen) {
    LoopbackBed bed(BedOptions(20.0));
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    DeviceInfoDb db;
    CKORA_Control_CenterApp app(bed.link(), db, bed.clock());
    const QString dir = QDir::current().absoluteFilePath(QStringLiteral("screenshots"));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString txShot = dir + QStringLiteral("/tx-setup-page.png");
    const QString rxShot = dir + QStringLiteral("/rx-setup-page.png");
    // Files left from an earlier run would satisfy the image checks at the end even if nothing
    // were saved this time.
    QFile::remove(txShot);
    QFile::remove(rxShot);
    std::vector<int> txCodes;
    bool scanned = false;
    bool txPolled = false;
    bool rxPolled = false;

    app.onRunning = [&](CMyPropertySheet& sheet) {
        auto* scan = PageOf<CKORA_Control_CenterDlg>(sheet, 0);
        ASSERT_NE(scan, nullptr);
        scan->SetItemText(res::IDC_EDIT_SCAN_TIME, QStringLiteral("1"));
        scan->ItemAs<QAbstractButton>(res::IDC_BUTTON_START_SCAN)->click();
        // Both conditions must hold before the pages are switched: the button is usable again and
        // no scan worker is still running.
        scanned = WaitUntil([&] {
            return scan->IsItemEnabled(res::IDC_BUTTON_START_SCAN) &&
                   scan->Workers().Running() == 0;
        });

        ASSERT_TRUE(sheet.SetActivePage(1));
        auto* tx = PageOf<KORA_Tx_SetupDlg>(sheet, 1);
        // The scan has to have found exactly one Tx device, which makes index 0 below a valid and
        // unambiguous choice.
        ASSERT_EQ(tx->ComboCount(res::IDC_TX_DEVICE_COMBO), 1);
        // Drops the scan's traffic, so the codes collected below begin with the first request that
        // the choice causes.
        bed.simulator().ClearLog();
        Choose(tx, res::IDC_TX_DEVICE_COMBO, 0);
        txPolled = WaitUntil([&] { return tx->IsItemEnabled(res::IDC_TX_UPDATE); });
        // The log is shared by the simulated devices and protocols. Only the TCP requests to the
        // Tx device have the order that is compared later.
        for (const sim::LogEntry& e : bed.simulator().Log()) {
            if (e.proto == "tcp" && e.device == bed.Tx()) {
                txCodes.push_back(e.code);
            }
        }
        sheet.grab().save(txShot);

        ASSERT_TRUE(sheet.SetActivePage(2));
        auto* rx = PageOf<KORA_Rx_SetupDlg>(sheet, 2);
        Choose(rx, res::IDC_RX_DEVICE_COMBO, 0);
        // Update being enabled is not enough here: the page must also show the address of the Tx
        // device, which is loaded as a setting of its own.
        rxPolled = WaitUntil([&] {
            return rx->IsItemEnabled(res::IDC_RX_UPDATE) &&
                   rx->ItemText(res::IDC_RX_TX_DEVICE_IP) == QStringLiteral("127.0.0.2");
        });
        sheet.grab().save(rxShot);
        // Closing ends the modal run, which lets InitInstance return to the checks below.
        sheet.close();
    };
    EXPECT_FALSE(app.InitInstance());

    EXPECT_TRUE(scanned);
    EXPECT_TRUE(txPolled);
    EXPECT_TRUE(rxPolled);
    // The order and the repeats count: 265 is expected three times in a row. Twelve codes make up
    // the settings read, and the next three must be 13, 17 and 15.
    const std::vector<int> reads{31, 21, 25, 19, 23, 265, 265, 265, 267, 269, 27, 271};
    // Has to be fatal, because the ranges below reach begin() + 15 and a shorter vector would be
    // read past its end: 12 + 3 = 15.
    ASSERT_GE(txCodes.size(), reads.size() + 3);
    EXPECT_EQ(std::vector<int>(txCodes.begin(), txCodes.begin() + 12), reads);
    EXPECT_EQ(std::vector<int>(txCodes.begin() + 12, txCodes.begin() + 15),
              (std::vector<int>{13, 17, 15}));
    for (const QString& shot : {txShot, rxShot}) {
        const QImage image(shot);
        EXPECT_FALSE(image.isNull()) << shot.toStdString();
        EXPECT_GT(image.width(), 600) << shot.toStdString();
    }
}

// Esc closes the window within two seconds whatever a setup page is doing with a device.
enum class Busy { SettingsRead, Countdown, FactoryResetWait, StatusPoll };

// A setup page as the sheet holds it, with the ids these cases press.
struct SetupPageUnderTest {
    // Position in the sheet, where the scan page is 0, Tx is 1 and Rx is 2.
    int sheetIndex;
    uint8_t kind;
    int selector;
    int update;
    int reboot;
    int reset;
};
// Filled by position, so the values must keep the order of the struct's fields. The ids come from
// the page traits.
constexpr SetupPageUnderTest kTxPage{
    1, kKindTx, TxTraits::kSelector, TxTraits::kUpdate, TxTraits::kReboot, TxTraits::kReset};
constexpr SetupPageUnderTest kRxPage{
    2, kKindRx, RxTraits::kSelector, RxTraits::kUpdate, RxTraits::kReboot, RxTraits::kReset};

struct EscCase {
    SetupPageUnderTest page;
    Busy busy;
    double speedUp;  // slow enough that what runs would last well past the bound
    const char* name;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const EscCase& c, std::ostream* os) {
    *os << c.name;
}

class EscapeWhileBusy : public ::testing::TestWithParam<EscCase> {};

// Each case brings the page into one busy state, records in `busy` that the state was really
// reached, then presses Esc. The time runs from the key press to the return of InitInstance, so it
// includes the shutdown of the program and not just the closing of the window.
TEST_P(EscapeWhileBusy, EndsTheProgramWithinTwoSeconds) {
    const EscCase c = GetParam();
    const SetupPageUnderTest& ids = c.page;
    LoopbackBed bed(BedOptions(c.speedUp));
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    const Ipv4 device = ids.kind == kKindTx ? bed.Tx() : bed.Rx();
    DeviceInfoDb db;
    DeviceInfo info{};
    info.deviceName = bed.simulator().Device(device)->name;
    info.deviceIp = device;
    info.deviceKind = ids.kind;
    // Putting the device straight into the database replaces a scan. It is the sole entry, so it
    // is at index 0 of the page's list.
    db.AddScannedDevice(info);
    // The fault must be in place before the device is chosen, or the read could finish before Esc
    // comes. The other cases need a completed read and set their conditions later.
    if (c.busy == Busy::SettingsRead) {
        ASSERT_TRUE(bed.simulator().SetFault(device, sim::Fault::NoReply()));
    }
    CKORA_Control_CenterApp app(bed.link(), db, bed.clock());
    SteadyClock::time_point escAt{};
    bool busy = false;
    int paintsWhileReading = 0;
    PaintCounter counter;

    app.onRunning = [&](CMyPropertySheet& sheet) {
        ASSERT_TRUE(sheet.SetActivePage(ids.sheetIndex));
        auto* page = PageOf<SetupPageBase>(sheet, ids.sheetIndex);
        ASSERT_NE(page, nullptr);
        const auto resetText = [page, &ids] { return page->ItemText(ids.reset); };
        const auto pressEsc = [&] {
            // Taken before the key is sent, so time spent inside the key handling counts too.
            escAt = SteadyClock::now();
            QTest::keyClick(&sheet, Qt::Key_Escape);
        };
        if (c.busy == Busy::SettingsRead) {
            page->installEventFilter(&counter);
            // The read runs in the local loop: the page repaints, then Esc is taken.
            QTimer::singleShot(300, &sheet, [&, page] {
                // Starts the count afresh, so that paints from opening the page do not count.
                // update() merely requests a paint, which arrives only if events are still handled
                // during the read.
                counter.paints = 0;
                page->update();
                QTimer::singleShot(200, &sheet, [&, page] {
                    paintsWhileReading = counter.paints;
                    busy = page->SelectedIndex() == -1;  // the read has not ended
                    pressEsc();
                });
            });
            // This call does not come back until the read has ended, so the timers had to be armed
            // before it. Esc is pressed by the inner one about 500 ms after arming, hence the
            // return without a second press.
            Choose(page, ids.selector, 0);
            return;
        }
        Choose(page, ids.selector, 0);
        ASSERT_TRUE(WaitUntil([&] { return page->IsItemEnabled(ids.update); }));
        switch (c.busy) {
            case Busy::Countdown:
                page->ItemAs<QAbstractButton>(ids.reboot)->click();
                busy = WaitUntil(
                    [&] { return page->ItemText(ids.reboot) == QStringLiteral("Reboot(9)"); });
                break;
            case Busy::FactoryResetWait:
                // Set before the click: with this fixed reply to code 13 the wait for link 1
                // cannot complete by itself.
                ASSERT_TRUE(bed.simulator().SetReplyOverride(device, 13, {0, 0}));
                page->ItemAs<QAbstractButton>(ids.reset)->click();
                // The countdown, then the wait for link 1: the device is asked for its link.
                busy = WaitUntil([&] { return resetText().startsWith("Factory Reset("); }) &&
                       WaitUntil([&] { return resetText() == "Factory Reset"; });
                // Emptied after the countdown, so the next entry must come from the wait itself.
                // The zero timeout makes WaitForLog a mere look and leaves the waiting to
                // WaitUntil. A status run count of 0 rules out a poll as the sender.
                bed.simulator().ClearLog();
                busy = busy && WaitUntil([&] { return bed.simulator().WaitForLog(1, 0ms); }) &&
                       page->StatusRunCount() == 0;
                break;
            default:
                // Set once the settings have been read, so it is a status poll that is left
                // hanging.
                ASSERT_TRUE(bed.simulator().SetFault(device, sim::Fault::NoReply()));
                Pump(300ms);  // a poll is waiting for its reply
                busy = page->StatusRunCount() == 1 && page->Workers().Running() == 1;
                break;
        }
        // Pressed even when `busy` came out false, so the program still ends and the failure shows
        // in the check below.
        pressEsc();
    };
    EXPECT_FALSE(app.InitInstance());
    const auto took = SteadyClock::now() - escAt;
    EXPECT_TRUE(busy);
    // The initial value would mean that Esc was not pressed, which would make the measured time
    // meaningless.
    EXPECT_NE(escAt, SteadyClock::time_point{});
    EXPECT_LT(took, 2s);
    EXPECT_EQ(app.ModalResult(), res::IDCANCEL);
    if (c.busy == Busy::SettingsRead) {
        EXPECT_GT(paintsWhileReading, 0);
    }
}

// One case for each page and busy state. The names become part of the test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Pages, EscapeWhileBusy,
    ::testing::Values(EscCase{kTxPage, Busy::SettingsRead, 5.0, "TxSettingsRead"},
                      EscCase{kTxPage, Busy::Countdown, 2.0, "TxCountdown"},
                      EscCase{kTxPage, Busy::FactoryResetWait, 10.0, "TxFactoryResetWait"},
                      EscCase{kTxPage, Busy::StatusPoll, 2.0, "TxStatusPoll"},
                      EscCase{kRxPage, Busy::SettingsRead, 5.0, "RxSettingsRead"},
                      EscCase{kRxPage, Busy::Countdown, 2.0, "RxCountdown"},
                      EscCase{kRxPage, Busy::FactoryResetWait, 10.0, "RxFactoryResetWait"},
                      EscCase{kRxPage, Busy::StatusPoll, 2.0, "RxStatusPoll"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kora::test
