// The Devices page in the whole program against simulated devices on loopback: a double
// click shows the device on its Setup page, selected there, and Esc ends the program within
// two seconds whatever the page is doing.

#include <QAbstractButton>
#include <QTableView>
#include <QTest>

#include "app/CKORA_Control_CenterApp.h"
#include "app/CMyPropertySheet.h"
#include "config/SetupFormat.h"
#include "config/gui/SetupPageBase.h"
#include "event_wait.h"
#include "fleet/gui/DevicesPage.h"
#include "resources/ResourceIds.h"
#include "tests/support/loopback_bed.h"
#include "ui_test_main.h"

namespace kora::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The sheet's index of the page, used both to activate it and to fetch it.
constexpr int kDevicesPage = 3;

// One transmitter and two receivers, so a finished scan has three rows. speedUp divides waits on
// the device's clock: 10 s lasts 5 s at 2.0 and half a second at 20.0.
LoopbackOptions BedOptions(double speedUp) {
    LoopbackOptions options;
    options.speedUp = speedUp;
    options.txCount = 1;
    options.rxCount = 2;
    return options;
}

// Uses EXPECT because a fatal assertion cannot return from a function with a result. Callers check
// the pointer for null.
DevicesPage* ShowDevicesPage(CMyPropertySheet& sheet) {
    EXPECT_TRUE(sheet.SetActivePage(kDevicesPage));
    return dynamic_cast<DevicesPage*>(sheet.GetPage(kDevicesPage));
}

void StartScan(DevicesPage& page, int scanMs) {
    page.SetScanMs(scanMs);
    page.SetItemText(res::IDC_DEV_TARGETS, QStringLiteral("127.0.0.0/29"));
    page.ItemAs<QAbstractButton>(res::IDC_DEV_SCAN)->click();
}

// Returns a row of the view, not of the model: each proxy row is mapped back to its source row to
// look up the address. Gives -1 when the device is not shown.
int RowOf(DevicesPage& page, const Ipv4& ip) {
    for (int row = 0; row < page.Filter().rowCount(); ++row) {
        const QModelIndex source = page.Filter().mapToSource(page.Filter().index(row, 0));
        if (page.Model().Device(source.row()).address == ip) {
            return row;
        }
    }
    return -1;
}

TEST(DevicesPageApp, DoubleClickShowsTheDeviceSelectedOnItsSetupPage) {
    LoopbackBed bed(BedOptions(20.0));
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    DeviceInfoDb db;  // empty: the Device Scan page never ran
    CKORA_Control_CenterApp app(bed.link(), db, bed.clock());
    int activeAfter = -1;
    Ipv4 shown{};

    // InitInstance runs this callback once the sheet is up, so results go into locals that are
    // checked after it returns. Their start values, -1 and a zero address, fail those checks if a
    // step was not reached.
    app.onRunning = [&](CMyPropertySheet& sheet) {
        DevicesPage* page = ShowDevicesPage(sheet);
        ASSERT_NE(page, nullptr);
        StartScan(*page, 300);
        // Both conditions are needed, since rows can appear while the page is still reading
        // devices.
        ASSERT_TRUE(WaitUntil([&] { return !page->Busy() && page->Model().rowCount() == 3; }));
        QTableView* table = page->Table();
        // visualRect gives viewport coordinates, so the mouse events go to the viewport and not to
        // the table.
        const QRect cell = table->visualRect(page->Filter().index(RowOf(*page, bed.Rx(1)), 1));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        // Taken straight after the double click, with no wait: the page must have switched by
        // then.
        activeAfter = sheet.GetActiveIndex();
        auto* rx = dynamic_cast<SetupPageBase*>(sheet.GetPage(2));
        ASSERT_NE(rx, nullptr);
        // The selection may follow later than the page switch, so it is waited for.
        if (WaitUntil([&] { return rx->SelectedIndex() >= 0; })) {
            shown = rx->Devices().items[static_cast<size_t>(rx->SelectedIndex())].deviceIp;
        }
        // Closes the sheet so that InitInstance can return.
        sheet.close();
    };
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(activeAfter, 2);
    EXPECT_EQ(FormatIpv4(shown), FormatIpv4(bed.Rx(1)));
}

// What the page is doing when Esc comes.
enum class Busy { Scanning, ReadingASilentDevice, RebootingASilentDevice, WatchingASilentDevice };

// `name` labels the case both in the test's name and in failure messages.
struct EscCase {
    Busy busy;
    const char* name;
};

// GoogleTest finds this by argument type and prints the name in place of the struct's raw bytes.
void PrintTo(const EscCase& c, std::ostream* os) {
    *os << c.name;
}

class DevicesEscape : public ::testing::TestWithParam<EscCase> {};

// Measures from the key press until InitInstance returns. The destructors of app and bed run after
// the measurement.
TEST_P(DevicesEscape, EndsTheProgramWithinTwoSeconds) {
    const EscCase c = GetParam();
    // Slow enough that a reply wait (10 s on the device's clock) lasts 5 s.
    LoopbackBed bed(BedOptions(2.0));
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    DeviceInfoDb db;
    CKORA_Control_CenterApp app(bed.link(), db, bed.clock());
    const Ipv4 silent = bed.Rx(1);
    SteadyClock::time_point escAt{};
    bool busy = false;

    app.onRunning = [&](CMyPropertySheet& sheet) {
        DevicesPage* page = ShowDevicesPage(sheet);
        ASSERT_NE(page, nullptr);
        // The fault is set before the scan here, so that the page is caught waiting on this
        // device. The later cases need it scanned first.
        if (c.busy == Busy::ReadingASilentDevice) {
            ASSERT_TRUE(bed.simulator().SetFault(silent, "no-reply"));
        }
        switch (c.busy) {
            case Busy::Scanning:
                // A scan far longer than the 300 ms pumped, so it is still under way when Esc
                // comes.
                StartScan(*page, 20000);
                Pump(300ms);
                busy = page->Busy();
                break;
            case Busy::ReadingASilentDevice:
                StartScan(*page, 200);
                // Two of three rows are in while the silent device still holds the page busy. The
                // wait comes first because && evaluates Busy() only after it succeeds.
                busy = WaitUntil([&] { return page->Model().rowCount() == 2; }) && page->Busy();
                break;
            // Rebooting and watching need the silent device in the table, so it answers the scan
            // and falls silent afterwards.
            default: {
                StartScan(*page, 200);
                ASSERT_TRUE(
                    WaitUntil([&] { return !page->Busy() && page->Model().rowCount() == 3; }));
                ASSERT_TRUE(bed.simulator().SetFault(silent, "no-reply"));
                if (c.busy == Busy::RebootingASilentDevice) {
                    page->Table()->selectRow(RowOf(*page, silent));
                    page->ItemAs<QAbstractButton>(res::IDC_DEV_REBOOT)->click();
                    Pump(300ms);
                    busy = page->Busy();
                } else {
                    Pump(1500ms);  // a poll of the silent device waits for its reply
                    // Background polling is looked for in the workers' count and not in Busy(),
                    // which the wait above saw false.
                    busy = page->Workers().Running() > 0;
                }
                break;
            }
        }
        escAt = SteadyClock::now();
        QTest::keyClick(&sheet, Qt::Key_Escape);
    };
    EXPECT_FALSE(app.InitInstance());
    const auto took = SteadyClock::now() - escAt;
    EXPECT_TRUE(busy);
    EXPECT_NE(escAt, SteadyClock::time_point{});
    // A reply wait lasts 5 s here, so ending within 2 s means the wait was cut short and did not
    // run out.
    EXPECT_LT(took, 2s);
    EXPECT_EQ(app.ModalResult(), res::IDCANCEL);
}

// The last argument turns each case's name into the test's suffix, which must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Work, DevicesEscape,
    ::testing::Values(EscCase{Busy::Scanning, "Scanning"},
                      EscCase{Busy::ReadingASilentDevice, "ReadingASilentDevice"},
                      EscCase{Busy::RebootingASilentDevice, "RebootingASilentDevice"},
                      EscCase{Busy::WatchingASilentDevice, "WatchingASilentDevice"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kora::test
