// The main window around a whole site: with the Devices page it can be resized, the page
// takes the room while the fixed pages stay at their size, centred, and the window's size and
// the page's view come back after a restart.

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QTabBar>
#include <QTableView>
#include <QTest>

#include <string>
#include <vector>

#include "app/CKORA_Control_CenterApp.h"
#include "app/CMyPropertySheet.h"
#include "event_wait.h"
#include "fleet/gui/DevicesPage.h"
#include "fleet/gui/RoutingDialog.h"
#include "resources/ResourceIds.h"
#include "tests/support/loopback_bed.h"
#include "ui_test_main.h"

namespace kora::test {
namespace {

constexpr int kTxPage = 1;
constexpr int kDevicesPage = 3;

// The demo's site: three transmitters and four receivers.
LoopbackOptions DemoSite() {
    LoopbackOptions options;
    options.txCount = 3;
    options.rxCount = 4;
    return options;
}

void ForgetWindowState() {
    const QString name = QCoreApplication::applicationName();
    QSettings(name, name).clear();
}

DevicesPage* ShowDevicesPage(CMyPropertySheet& sheet) {
    EXPECT_TRUE(sheet.SetActivePage(kDevicesPage));
    return dynamic_cast<DevicesPage*>(sheet.GetPage(kDevicesPage));
}

bool Scan(DevicesPage& page, int rows) {
    page.SetScanMs(300);
    page.SetItemText(res::IDC_DEV_TARGETS, QStringLiteral("127.0.0.0/28"));
    page.ItemAs<QAbstractButton>(res::IDC_DEV_SCAN)->click();
    return WaitUntil([&] { return !page.Busy() && page.Model().rowCount() == rows; });
}

// Every column lies whole inside the table's viewport.
void ExpectEveryColumnShown(QTableView* table) {
    const QHeaderView* header = table->horizontalHeader();
    for (int c = 0; c < header->count(); ++c) {
        EXPECT_FALSE(header->isSectionHidden(c)) << c;
        EXPECT_GT(header->sectionSize(c), 0) << c;
        EXPECT_LE(header->sectionViewportPosition(c) + header->sectionSize(c),
                  table->viewport()->width())
            << c;
    }
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
}

// Controls of `window` (shown) that are cut: smaller than the least their contents need, or
// reaching outside the widget that holds them.
std::vector<std::string> ClippedControls(QWidget* window) {
    std::vector<std::string> clipped;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || w->isWindow() || w->parentWidget() == nullptr ||
            qobject_cast<QAbstractScrollArea*>(w->parentWidget()) != nullptr ||
            w->parentWidget()->inherits("QAbstractScrollArea") ||
            w->objectName().startsWith(QLatin1String("qt_"))) {
            continue;
        }
        const QString name = QString::fromUtf8(w->metaObject()->className()) +
                             QStringLiteral(" \"") + w->property("text").toString() +
                             QStringLiteral("\"");
        const QSize least = w->minimumSizeHint();
        if ((qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w)) &&
            (w->width() < least.width() || w->height() < least.height())) {
            clipped.push_back(name.toStdString() + " smaller than its contents");
        }
        if (!w->parentWidget()->rect().contains(w->geometry())) {
            clipped.push_back(name.toStdString() + " outside its parent");
        }
    }
    return clipped;
}

// At the default size and maximised alike (and under QT_SCALE_FACTOR=2, which CTest runs this
// program with too), nothing on the Devices page or the routing grid is cut.
TEST(MainWindow, NoControlIsCutAtTheDefaultSizeOrGrown) {
    ForgetWindowState();
    LoopbackBed bed(DemoSite());
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    DeviceInfoDb db;
    CKORA_Control_CenterApp app(bed.link(), db, bed.clock());
    app.onRunning = [&](CMyPropertySheet& sheet) {
        DevicesPage* page = ShowDevicesPage(sheet);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(Scan(*page, 7));
        QCoreApplication::processEvents();
        EXPECT_EQ(ClippedControls(page), std::vector<std::string>{}) << "default size";
        sheet.resize(1600, 1000);
        QCoreApplication::processEvents();
        EXPECT_EQ(ClippedControls(page), std::vector<std::string>{}) << "1600 x 1000";

        RoutingDialog grid(bed.link(), bed.clock(), page->Model().Devices(), {}, &sheet);
        grid.Create();
        grid.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(ClippedControls(&grid), std::vector<std::string>{}) << "routing grid";
        grid.close();
        sheet.close();
    };
    EXPECT_FALSE(app.InitInstance());
}

TEST(MainWindow, GrownTo1600x1000TheDevicesPageTakesTheRoomAndFixedPagesKeepTheirSize) {
    ForgetWindowState();
    LoopbackBed bed(DemoSite());
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    DeviceInfoDb db;
    CKORA_Control_CenterApp app(bed.link(), db, bed.clock());
    app.onRunning = [&](CMyPropertySheet& sheet) {
        EXPECT_LT(sheet.minimumSize().width(), sheet.maximumSize().width());
        EXPECT_EQ(sheet.minimumSize(), sheet.size());  // the default size is the least
        // A fixed page as the default size shows it.
        ASSERT_TRUE(sheet.SetActivePage(kTxPage));
        ui::PropertyPage* tx = sheet.GetPage(kTxPage);
        const QSize txSize = tx->size();
        ASSERT_EQ(tx->geometry(), sheet.Tabs()->DisplayRect());

        DevicesPage* page = ShowDevicesPage(sheet);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(Scan(*page, 7));
        QWidget* scanButton = page->Item(res::IDC_DEV_SCAN);
        const QSize buttonSize = scanButton->size();
        const int logHeight = page->EventTable()->height();

        sheet.resize(1600, 1000);
        QCoreApplication::processEvents();
        QTableView* table = page->Table();
        EXPECT_GE(table->width(), 1400);
        ExpectEveryColumnShown(table);
        EXPECT_EQ(scanButton->size(), buttonSize);
        // The table takes the height; the log keeps its own.
        EXPECT_EQ(page->EventTable()->height(), logHeight);
        EXPECT_GE(page->Splitter()->geometry().bottom(), page->height() - 30);

        ASSERT_TRUE(sheet.SetActivePage(kTxPage));
        EXPECT_EQ(tx->size(), txSize);
        const QRect panel = sheet.Tabs()->DisplayRect();
        EXPECT_LE(std::abs(tx->geometry().center().x() - panel.center().x()), 1);
        EXPECT_LE(std::abs(tx->geometry().center().y() - panel.center().y()), 1);
        sheet.close();
    };
    EXPECT_FALSE(app.InitInstance());
}

// In the whole window: F5 scans wherever the focus is, Ctrl+F goes to the filter, and Enter
// on a row shows that device on its Setup page.
TEST(MainWindow, KeysWorkFromAnywhereInTheWindowAndEnterOpensTheSetupPage) {
    ForgetWindowState();
    LoopbackBed bed(DemoSite());
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    DeviceInfoDb db;
    CKORA_Control_CenterApp app(bed.link(), db, bed.clock());
    int activeAfterEnter = -1;
    app.onRunning = [&](CMyPropertySheet& sheet) {
        DevicesPage* page = ShowDevicesPage(sheet);
        ASSERT_NE(page, nullptr);
        sheet.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
        page->SetScanMs(300);
        page->SetItemText(res::IDC_DEV_TARGETS, QStringLiteral("127.0.0.0/28"));
        sheet.Tabs()->Bar()->setFocus();
        QTest::keyClick(sheet.Tabs()->Bar(), Qt::Key_F5);
        ASSERT_TRUE(WaitUntil([&] { return !page->Busy() && page->Model().rowCount() == 7; }));
        QTest::keyClick(sheet.Tabs()->Bar(), Qt::Key_F, Qt::ControlModifier);
        EXPECT_TRUE(page->Item(res::IDC_DEV_FILTER)->hasFocus());

        QTableView* table = page->Table();
        table->setFocus();
        table->setCurrentIndex(page->Filter().index(0, 0));
        QTest::keyClick(table, Qt::Key_Enter);
        activeAfterEnter = sheet.GetActiveIndex();
        sheet.close();
    };
    EXPECT_FALSE(app.InitInstance());
    // The first row in the inventory's order is a transmitter.
    EXPECT_EQ(activeAfterEnter, kTxPage);
}

// What one run leaves, the next one shows: the window's size, the table's column widths and
// sort, and where the splitter stands.
TEST(MainWindow, SizeColumnsSortAndSplitterComeBackAfterARestart) {
    ForgetWindowState();
    LoopbackBed bed(DemoSite());
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    const int addressColumn = static_cast<int>(fleet::DeviceColumn::kAddress);
    QList<int> splitterSizes;
    {
        DeviceInfoDb db;
        CKORA_Control_CenterApp app(bed.link(), db, bed.clock());
        app.onRunning = [&](CMyPropertySheet& sheet) {
            DevicesPage* page = ShowDevicesPage(sheet);
            ASSERT_NE(page, nullptr);
            sheet.resize(1100, 820);
            QCoreApplication::processEvents();
            page->Table()->horizontalHeader()->resizeSection(addressColumn, 211);
            page->Table()->sortByColumn(addressColumn, Qt::DescendingOrder);
            const QList<int> sizes = page->Splitter()->sizes();
            page->Splitter()->setSizes({sizes[0] - 60, sizes[1] + 60});
            splitterSizes = page->Splitter()->sizes();
            sheet.close();
        };
        EXPECT_FALSE(app.InitInstance());
    }
    DeviceInfoDb db;
    CKORA_Control_CenterApp app(bed.link(), db, bed.clock());
    app.onRunning = [&](CMyPropertySheet& sheet) {
        EXPECT_EQ(sheet.size(), QSize(1100, 820));
        DevicesPage* page = ShowDevicesPage(sheet);
        ASSERT_NE(page, nullptr);
        QCoreApplication::processEvents();
        const QHeaderView* header = page->Table()->horizontalHeader();
        EXPECT_EQ(header->sectionSize(addressColumn), 211);
        EXPECT_EQ(header->sortIndicatorSection(), addressColumn);
        EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
        EXPECT_EQ(page->Splitter()->sizes(), splitterSizes);
        sheet.close();
    };
    EXPECT_FALSE(app.InitInstance());
}

}  // namespace
}  // namespace kora::test
