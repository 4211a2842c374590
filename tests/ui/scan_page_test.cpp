// The Device Scan page against simulated devices on loopback, on a fast clock.

#include <QAbstractButton>
#include <QProgressBar>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>

#include "common/DeviceText.h"
#include "config/gui/KORA_Tx_SetupDlg.h"
#include "discovery/gui/CKORA_Control_CenterDlg.h"
#include "event_wait.h"
#include "resources/ResourceIds.h"
#include "tests/support/loopback_bed.h"
#include "ui/PropertySheet.h"
#include "ui_test_main.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

using test::WaitUntil;

// Drives the Device Scan page against two simulated transmitters and a receiver, and checks what
// the page shows and what the registry holds around a scan. StartScan types the seconds and clicks
// the button, which stays disabled until the scan has ended; WaitForScanEnd turns the event loop
// until it is enabled again. The page's display of progress ends earlier than the scan, and
// several cases depend on telling the two apart. Plain results are checked on the fastest clock,
// and cases that must catch the page in mid-scan on slower ones.
test::LoopbackOptions TwoTxOneRx(double speedUp) {
    test::LoopbackOptions options;
    options.speedUp = speedUp;
    options.txCount = 2;
    options.rxCount = 1;
    options.scanDestination = Ipv4{127, 0, 0, 1};  // reaches every simulated device
    return options;
}

// Two transmitters and a receiver; the clock runs `SpeedUp` times faster than real time.
template <int SpeedUp>
class ScanPageOn : public ::testing::Test {
protected:
    // The scan page is page 0 and so the one first shown; page 1 is there so that a test can leave
    // and come back.
    void SetUp() override {
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        sheet.AddPage(&page);
        sheet.AddPage(&other);
        sheet.Create();
        sheet.show();
    }

    // Returns without waiting for the scan. Until the event loop turns again, the test sees the
    // page exactly as the start left it.
    void StartScan(const QString& seconds) {
        page.SetItemText(res::IDC_EDIT_SCAN_TIME, seconds);
        auto* start = page.ItemAs<QAbstractButton>(res::IDC_BUTTON_START_SCAN);
        QTest::mouseClick(start, Qt::LeftButton);
    }
    // The disabled button is the sign of a running scan, and it covers the whole scan, not just
    // the display.
    bool ScanRunning() const { return !page.IsItemEnabled(res::IDC_BUTTON_START_SCAN); }
    bool WaitForScanEnd() {
        return WaitUntil([this] { return !ScanRunning(); });
    }
    // The simulator's device names of one kind, sorted, one "\r\n"-ended line each.
    QString ExpectedList(sim::DeviceKind kind) {
        std::vector<std::string> names;
        for (const auto& d : bed.simulator().Devices()) {
            if (d.kind == kind) {
                // The length is passed along because a name that fills its field has no zero byte
                // to end it.
                names.push_back(DecodeDeviceText(d.name.data(), d.name.size()));
            }
        }
        std::sort(names.begin(), names.end());
        QString text;
        for (const auto& n : names) {
            text += QString::fromStdString(n) + QStringLiteral("\r\n");
        }
        // A kind with no devices gives an empty string, the same as an emptied list.
        return text;
    }

    // Declared ahead of the pages because they are built from its link and clock. Destruction runs
    // the other way: the sheet goes first, then the pages, the registry and the bed.
    test::LoopbackBed bed{TwoTxOneRx(SpeedUp)};
    DeviceInfoDb db;
    CKORA_Control_CenterDlg page{bed.link(), db, bed.clock()};
    KORA_Tx_SetupDlg other{bed.link(), db, bed.clock()};
    ui::PropertySheet sheet{QStringLiteral("scan")};
};

using ScanPageTest = ScanPageOn<20>;
// Slow enough that a loaded machine (a sanitizer build beside other tests) still sees the
// display end well before the scan does.
using ScanPageSteadyTest = ScanPageOn<4>;
// On real time, for a case that tells the display's end from the scan's later cycles.
using ScanPageSlowTest = ScanPageOn<1>;

TEST_F(ScanPageTest, StartsFromEmptyListsAndShowsTheSortedListsWhenTheScanEnds) {
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_SCAN_TIME), QStringLiteral("5"));
    // Old data is planted in the registry, the list and the caption; on a fresh page, a start that
    // cleared nothing would pass unnoticed.
    DeviceInfo stale{};
    stale.deviceKind = kKindTx;
    db.AddScannedDevice(stale);
    page.SetItemText(res::IDC_EDIT_TX_LIST, QStringLiteral("stale\r\n"));
    page.SetItemText(res::IDC_GROUP_TX_DEVICES, QStringLiteral("Tx Device: 9"));

    StartScan(QStringLiteral("2"));
    // Before the UI thread showed anything of the workers: lists and captions are empty,
    // and the registry lost what it held (the scan may have filed new devices already).
    EXPECT_TRUE(ScanRunning());
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_TX_LIST), QString());
    EXPECT_EQ(page.ItemText(res::IDC_GROUP_TX_DEVICES), QStringLiteral("Tx Device: 0"));
    DeviceList tx;
    db.CopyDeviceList(kKindTx, &tx);
    // Equality with the planted entry is what counts here, not an empty list.
    EXPECT_EQ(std::count(tx.items.begin(), tx.items.end(), stale), 0);

    ASSERT_TRUE(WaitForScanEnd());
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_TX_LIST), ExpectedList(sim::DeviceKind::kTx));
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_RX_LIST), ExpectedList(sim::DeviceKind::kRx));
    EXPECT_EQ(page.ItemText(res::IDC_GROUP_TX_DEVICES), QStringLiteral("Tx Device: 2"));
    EXPECT_EQ(page.ItemText(res::IDC_GROUP_RX_DEVICES), QStringLiteral("Rx Device: 1"));
    EXPECT_EQ(page.ProgressPos(res::IDC_PROGRESS_SCAN), 0);
}

TEST_F(ScanPageSteadyTest, NamesAndCountsAppearWhileTheScanRuns) {
    // At four times real speed, four scan seconds last about one real second, which leaves time to
    // catch the page in between.
    StartScan(QStringLiteral("4"));
    ASSERT_TRUE(WaitUntil([this] {
        return page.ItemText(res::IDC_GROUP_TX_DEVICES) == QStringLiteral("Tx Device: 2") &&
               page.ItemText(res::IDC_GROUP_RX_DEVICES) == QStringLiteral("Rx Device: 1");
    }));
    EXPECT_TRUE(ScanRunning());  // the scan runs about twice as long as the display
    // Each name ends with one line break, so two breaks mean two names. Their order is left to the
    // check made after a scan ends.
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_TX_LIST).count(QStringLiteral("\r\n")), 2);
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_RX_LIST).count(QStringLiteral("\r\n")), 1);
    ASSERT_TRUE(WaitForScanEnd());
}

TEST_F(ScanPageTest, ASecondScanEmptiesThePageAndTheRegistryFirst) {
    StartScan(QStringLiteral("1"));
    ASSERT_TRUE(WaitForScanEnd());
    ASSERT_EQ(page.ItemText(res::IDC_GROUP_TX_DEVICES), QStringLiteral("Tx Device: 2"));

    StartScan(QStringLiteral("1"));
    EXPECT_TRUE(ScanRunning());
    // The first scan filled both lists, so empty text here can only come from the second start.
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_TX_LIST), QString());
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_RX_LIST), QString());
    EXPECT_EQ(page.ItemText(res::IDC_GROUP_TX_DEVICES), QStringLiteral("Tx Device: 0"));
    EXPECT_EQ(page.ItemText(res::IDC_GROUP_RX_DEVICES), QStringLiteral("Rx Device: 0"));
    ASSERT_TRUE(WaitForScanEnd());
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_TX_LIST), ExpectedList(sim::DeviceKind::kTx));
    EXPECT_EQ(page.ItemText(res::IDC_GROUP_TX_DEVICES), QStringLiteral("Tx Device: 2"));
}

TEST_F(ScanPageSlowTest, ADeviceFirstAnsweringAfterTheDisplayEndedIsListedWhenTheScanEnds) {
    // A two-second scan runs five query cycles of about a second each, the display three
    // seconds; this transmitter answers only the fifth query, a second after the display.
    ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(1), sim::Fault::DropQueries(4)));
    auto* bar = page.ItemAs<QProgressBar>(res::IDC_PROGRESS_SCAN);
    bool displayEnded = false;
    bool runningAfterDisplay = false;
    QString txCaptionAfterDisplay;
    // The bar falling back to 0 marks the end of the display. The slot runs within that very
    // change, so it records the button and caption as they are at that moment.
    const auto connection = QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) {
        // Qt emits valueChanged only when the value differs, so a bar already at 0 gives no early
        // signal; the flag keeps later zeros from overwriting the record.
        if (v == 0 && !displayEnded) {
            displayEnded = true;
            runningAfterDisplay = ScanRunning();
            txCaptionAfterDisplay = page.ItemText(res::IDC_GROUP_TX_DEVICES);
        }
    });
    StartScan(QStringLiteral("2"));
    ASSERT_TRUE(WaitForScanEnd());
    // The slot refers to local variables and must not outlive them.
    QObject::disconnect(connection);

    ASSERT_TRUE(displayEnded);
    EXPECT_TRUE(runningAfterDisplay);  // Start Scan waits for the scan, not the display
    // The late transmitter is missing when the display ends and is counted only once the scan has
    // finished: 1 here, 2 below.
    EXPECT_EQ(txCaptionAfterDisplay, QStringLiteral("Tx Device: 1"));
    EXPECT_EQ(page.ItemText(res::IDC_GROUP_TX_DEVICES), QStringLiteral("Tx Device: 2"));
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_TX_LIST), ExpectedList(sim::DeviceKind::kTx));
    EXPECT_EQ(page.ItemText(res::IDC_GROUP_RX_DEVICES), QStringLiteral("Rx Device: 1"));
}

TEST_F(ScanPageTest, ProgressStepsOncePerSecondThenReturnsToZero) {
    struct Case {
        const char* typed;
        int full;
    };
    // "3" must give the positions 1, 2, 3, 0. A typed zero and an empty field both count as one
    // second and give 1, 0.
    for (const Case& c : {Case{"3", 3}, Case{"0", 1}, Case{"", 1}}) {
        auto* bar = page.ItemAs<QProgressBar>(res::IDC_PROGRESS_SCAN);
        std::vector<int> positions;
        // Connected before the start so that the first step is not missed, and disconnected each
        // round because positions is a new vector every time.
        const auto connection = QObject::connect(bar, &QProgressBar::valueChanged,
                                                 [&positions](int v) { positions.push_back(v); });
        StartScan(QString::fromUtf8(c.typed));
        ASSERT_TRUE(WaitForScanEnd()) << c.typed;
        QObject::disconnect(connection);
        std::vector<int> expected;
        for (int i = 1; i <= c.full; ++i) {
            expected.push_back(i);
        }
        expected.push_back(0);
        EXPECT_EQ(positions, expected) << c.typed;
        // The maximum is still the number of seconds after the bar has returned to 0.
        EXPECT_EQ(bar->maximum(), c.full) << c.typed;
    }
}

TEST_F(ScanPageTest, AFullLengthNameIsShownWithAllItsBytes) {
    const std::string full = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 bytes, no zero byte
    ASSERT_TRUE(bed.simulator().WithDevice(bed.Tx(0), [&full](sim::DeviceState& d) {
        // The name has no end mark, so a reader that keeps the last byte for one would lose the
        // final "5".
        std::copy(full.begin(), full.end(), d.name.begin());
    }));
    StartScan(QStringLiteral("1"));
    ASSERT_TRUE(WaitForScanEnd());
    const QStringList lines = page.ItemText(res::IDC_EDIT_TX_LIST).split(QStringLiteral("\r\n"));
    // Compares whole lines, so a name cut short or with extra bytes behind it does not match. The
    // empty piece after the last line break does no harm.
    EXPECT_TRUE(lines.contains(QString::fromStdString(full))) << lines.join('|').toStdString();
}

TEST_F(ScanPageTest, LeavingAndComingBackClearsThePageButNotTheRegistry) {
    StartScan(QStringLiteral("1"));
    ASSERT_TRUE(WaitForScanEnd());
    // Leaves for the other page and returns; it is the change of page that empties the lists, as
    // no scan is started.
    ASSERT_TRUE(sheet.SetActivePage(1));
    ASSERT_TRUE(sheet.SetActivePage(0));
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_TX_LIST), QString());
    EXPECT_EQ(page.ItemText(res::IDC_EDIT_RX_LIST), QString());
    EXPECT_EQ(page.ItemText(res::IDC_GROUP_TX_DEVICES), QStringLiteral("Tx Device: 0"));
    EXPECT_EQ(page.ItemText(res::IDC_GROUP_RX_DEVICES), QStringLiteral("Rx Device: 0"));
    DeviceList tx;
    db.CopyDeviceList(kKindTx, &tx);
    // The other page is built on the same registry, so both transmitters have to remain there.
    EXPECT_EQ(tx.count(), 2);
}

TEST_F(ScanPageTest, DestroyingThePageStopsARunningScanAtOnce) {
    // A page and sheet of their own, on the heap, so that the test can destroy them in mid-scan
    // while the fixture's bed and registry live on.
    auto scan = std::make_unique<CKORA_Control_CenterDlg>(bed.link(), db, bed.clock());
    auto window = std::make_unique<ui::PropertySheet>(QStringLiteral("scan"));
    window->AddPage(scan.get());
    window->Create();
    // At speed 20, 100000 seconds are 5000 real ones, so the scan cannot end by itself during the
    // test.
    scan->SetItemText(res::IDC_EDIT_SCAN_TIME, QStringLiteral("100000"));
    // This window is never shown, so the handler is called directly instead of through a mouse
    // click.
    scan->OnBnClickedStartScan();
    QTest::qWait(100);
    // Both workers must still be running, or a quick destruction would prove nothing.
    ASSERT_EQ(scan->Workers().Running(), 2);
    const auto start = SteadyClock::now();
    // The sheet was given a plain pointer to the page, so it goes before the page does.
    window.reset();
    scan.reset();
    // Destroying the page has to wake its workers; waiting for the scan to run out would take far
    // longer than two seconds.
    EXPECT_LT(SteadyClock::now() - start, 2s);
}

}  // namespace
}  // namespace kora
