// The main window: its rescaling arithmetic, its initialisation, its title and the About box.

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <set>

#include "app/AppTitle.h"
#include "app/CAboutDlg.h"
#include "app/CMyPropertySheet.h"
#include "app/PageCommands.h"
#include "config/gui/KORA_Rx_SetupDlg.h"
#include "config/gui/KORA_Tx_SetupDlg.h"
#include "discovery/gui/CKORA_Control_CenterDlg.h"
#include "resources/ResourceIds.h"
#include "ui/Controls.h"
#include "ui/Metrics.h"
#include "ui/RescaleWindowFont.h"
#include "ui_test_main.h"

namespace kora {
namespace {

using ui::PixelRect;
using ui::ScaleFactors;
using ui::TextMetrics;

// The factors are 5/6 across and 12/13 down, and each edge is truncated: 100 gives 83, 200 gives
// 166, 50 gives 46 and 70 gives 64. Width and height are not scaled themselves but follow from the
// edges.
TEST(RescaleArithmetic, ChildRectScalesEdgesByTheirOwnFactor) {
    const ScaleFactors f = ui::FactorsFor({6, 13, 0}, {5, 12, 0});
    EXPECT_EQ(ui::ScaleChildRect({100, 50, 200, 70}, f), (PixelRect{83, 46, 166, 64}));
}

// The top edge is what tells the difference: without the leading the factor would be 11/12 and 50
// would become 45 instead of 46, while 70 would give 64 either way.
TEST(RescaleArithmetic, LineHeightIncludesExternalLeading) {
    const ScaleFactors f = ui::FactorsFor({6, 12, 1}, {5, 11, 1});  // 13 -> 12 again
    EXPECT_EQ(ui::ScaleChildRect({100, 50, 200, 70}, f), (PixelRect{83, 46, 166, 64}));
}

// The old metrics are the divisors, so zeros must fall back to an unchanged rectangle rather than
// a division by zero.
TEST(RescaleArithmetic, ZeroMetricsLeaveTheRectAlone) {
    const ScaleFactors f = ui::FactorsFor({0, 0, 0}, {5, 12, 0});
    EXPECT_EQ(ui::ScaleChildRect({100, 50, 200, 70}, f), (PixelRect{100, 50, 200, 70}));
}

// The client size is scaled, the frame is added back unscaled, and half the change is taken off
// the left and top. In the first case 400 * 47 / 40 = 470, plus 8 of frame is 478, and 65 + 478 =
// 543. In the second, 400 becomes 500 and 300 becomes 390, so the origin moves by -50 and -45. In
// the third, the loss of 67 halves to 33, truncated toward zero.
TEST(RescaleArithmetic, WindowKeepsItsCentreAndFrame) {
    struct Case {
        PixelRect window;
        PixelRect client;
        TextMetrics oldM;
        TextMetrics newM;
        PixelRect expected;
    };
    const Case cases[] = {
        // Client width 400 -> 470: the left edge moves 35 to the left; frame of 8 x 30 kept.
        {{100, 100, 508, 430}, {0, 0, 400, 300}, {40, 10, 0}, {47, 10, 0}, {65, 100, 543, 430}},
        // Growth of 75 halves to 37 (toward zero); height 300 -> 390 moves the top by 45.
        {{0, 0, 400, 300}, {0, 0, 400, 300}, {4, 10, 0}, {5, 13, 0}, {-50, -45, 450, 345}},
        // Shrinking: 400 -> 333 (truncated), the window moves right by 33.
        {{10, 10, 410, 310}, {0, 0, 400, 300}, {6, 13, 0}, {5, 13, 0}, {43, 10, 376, 310}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::ScaleWindowRect(c.window, c.client, ui::FactorsFor(c.oldM, c.newM)),
                  c.expected);
    }
}

// At 96 dpi a horizontal unit is 6/4 pixel and a vertical one 13/8, rounded to nearest: 477 gives
// 715.5, so 716, and 322 gives 523.25, so 523. Edges are converted, not sizes: 7 + 463 = 470 gives
// 705, whereas rounding 7 and 463 apart would give 11 + 695 = 706.
TEST(DialogUnits, FixedBaseUnitsScaledByDpi) {
    EXPECT_EQ(ui::DialogRectToPixels(0, 0, 477, 322, 96), (PixelRect{0, 0, 716, 523}));
    EXPECT_EQ(ui::DialogRectToPixels(7, 22, 463, 45, 96), (PixelRect{11, 36, 705, 109}));
    EXPECT_EQ(ui::DialogRectToPixels(0, 0, 477, 322, 192), (PixelRect{0, 0, 1431, 1047}));
    EXPECT_EQ(ui::ReferenceMetrics(96).aveCharWidth, 6);
    EXPECT_EQ(ui::ReferenceMetrics(96).height, 13);
    // The size is in tenths of a point, 720 to the inch: 86 * 96 / 720 = 11.47 gives 11, 144 dpi
    // gives 17.2 and 120 dpi gives 14.33.
    EXPECT_EQ(ui::PointFontPixelHeight(86, 96), 11);
    EXPECT_EQ(ui::PointFontPixelHeight(86, 144), 17);
    EXPECT_EQ(ui::PointFontPixelHeight(86, 120), 14);
}

// A window whose font metrics the test chooses.
class MetricsWindow : public QWidget, public ui::DialogFontSource {
public:
    explicit MetricsWindow(TextMetrics m) : metrics_(m) {}
    // Reports the given metrics instead of measuring a font, so a test can fix the old side of the
    // scale factors exactly.
    TextMetrics DialogFontMetrics() const override { return metrics_; }

private:
    TextMetrics metrics_;
};

// Rescales a window holding a drop-down list and a plain widget. The list has two heights, an open
// and a closed one, and just the open one is scaled. The plain widget shows the ordinary rule
// beside it.
TEST(RescaleWindowFont, DropDownListScalesFromItsOpenListHeight) {
    const QFont font = ui::PointFont(QStringLiteral("Nunito"), 86);
    const TextMetrics newM = ui::MeasureFont(font);
    // Old metrics twice the new ones in both directions: everything halves.
    MetricsWindow window({2 * newM.aveCharWidth, 2 * (newM.height + newM.externalLeading), 0});
    // The centre is at (300, 250). Halving to 200 x 150 around it puts the corner at (200, 175),
    // as expected at the end of the test.
    window.setGeometry(100, 100, 400, 300);
    auto* list = new ui::DropDownList(&window);
    // The open list reaches 100 below the top of a box that is about 12 high when closed.
    list->SetDroppedRect(QRect(40, 20, 100, 100));
    auto* button = new QWidget(&window);
    button->setGeometry(40, 100, 100, 20);

    ui::RescaleWindowFont(&window, font);

    EXPECT_EQ(list->DroppedRect(), QRect(20, 10, 50, 50));  // from 100, not from 12
    EXPECT_EQ(list->geometry().topLeft(), QPoint(20, 10));
    EXPECT_EQ(list->height(), list->sizeHint().height());  // the closed box follows its font
    EXPECT_EQ(button->geometry(), QRect(20, 50, 50, 10));
    EXPECT_EQ(button->font(), font);
    // The window halves around its centre.
    EXPECT_EQ(window.geometry(), QRect(200, 175, 200, 150));
}

// The octets are printed from first to last, with no byte swapping. The last check is the longest
// title: 44 characters up to the bracket, 15 for the address and 1 to close it make 60.
TEST(Title, FormatsTheOctetsInStoredOrder) {
    EXPECT_EQ(FormatTitle({10, 0, 0, 7}), "ORVI NX51E-NX51D Control Center - System IP(10.0.0.7)");
    EXPECT_EQ(FormatTitle({0, 0, 0, 0}), "ORVI NX51E-NX51D Control Center - System IP(0.0.0.0)");
    EXPECT_EQ(FormatTitle({255, 255, 255, 255}).size(), 60u);
}

// Guards the dialog tables against edits that push a control outside its dialog or use an id
// twice, which would make a lookup by id ambiguous.
TEST(Templates, ControlsLieInsideTheirDialogAndIdsAreUnique) {
    for (int id : {res::IDD_ABOUTBOX, res::IDD_KORA_CONTROL_CENTER_DIALOG, res::IDD_TX_SETUP,
                   res::IDD_RX_SETUP, res::IDD_TX_UPGRADE, res::IDD_RX_UPGRADE}) {
        const res::DialogTemplate* t = res::FindDialogTemplate(id);
        ASSERT_NE(t, nullptr) << id;
        // A new set for each dialog, so different dialogs may use the same id.
        std::set<int> ids;
        for (const auto& c : t->controls) {
            EXPECT_GE(c.x, 0) << id << " control " << c.id;
            EXPECT_LE(c.x + c.cx, t->cx) << id << " control " << c.id;
            // A drop-down list's height is its open list's, which may pass the bottom.
            if (c.kind != res::ControlKind::DropDownList) {
                EXPECT_LE(c.y + c.cy, t->cy) << id << " control " << c.id;
            }
            // Static controls share one id and are left out of the uniqueness check. For the rest,
            // insert reports false in `second` when the id is already there.
            if (c.id != res::IDC_STATIC) {
                EXPECT_TRUE(ids.insert(c.id).second) << id << " repeats " << c.id;
            }
        }
    }
    // An id without a template gives null, which callers can test for.
    EXPECT_EQ(res::FindDialogTemplate(101), nullptr);
}

// The main window with its three pages, initialised but not run modally.
class SheetTest : public ::testing::Test {
protected:
    // The pages go in before Create, which builds the window around them. The sheet is not shown
    // here, so tests that send keys or clicks show it themselves.
    void SetUp() override {
        for (ui::PropertyPage* page : Pages()) {
            sheet.AddPage(page);
        }
        sheet.Create();
    }

    // The order sets the tab indices that the tests use: scan 0, Tx 1, Rx 2.
    std::vector<ui::PropertyPage*> Pages() { return {&scan, &tx, &rx}; }
    // Goes from the reference metrics at the screen's dpi to the measured metrics of the page
    // font, so the expected values hold on screens of different dpi and with substituted fonts.
    ScaleFactors Factors() const {
        return ui::FactorsFor(ui::ReferenceMetrics(ui::ScreenDpi()),
                              ui::MeasureFont(*sheet.PageFont()));
    }
    // Converts dialog units to pixels first and scales afterwards. Both steps round, so merging
    // them could differ from the real layout by a pixel.
    QRect Scaled(int x, int y, int cx, int cy) const {
        const PixelRect r =
            ui::ScaleChildRect(ui::DialogRectToPixels(x, y, cx, cy, ui::ScreenDpi()), Factors());
        return QRect(r.left, r.top, r.width(), r.height());
    }

    // Members are built from top to bottom and destroyed in reverse. The link, database and clock
    // therefore outlast the pages constructed from them, and the sheet goes before its pages.
    Link link;
    DeviceInfoDb db;
    Clock clock{50.0};
    CKORA_Control_CenterDlg scan{link, db, clock, AboutBoxCommand()};
    KORA_Tx_SetupDlg tx{link, db, clock};
    KORA_Rx_SetupDlg rx{link, db, clock};
    CMyPropertySheet sheet{QStringLiteral("KORA Control Center")};
};

TEST_F(SheetTest, ButtonsAreHiddenButStayInTheWindow) {
    for (int id : {res::IDOK, res::IDCANCEL, res::IDHELP, res::ID_APPLY_NOW}) {
        QWidget* button = sheet.Item(id);
        ASSERT_NE(button, nullptr) << id;
        // isHidden is asked because isVisible would be false for any child of a window that has
        // not been shown.
        EXPECT_TRUE(button->isHidden()) << id;
        EXPECT_EQ(button->parentWidget(), &sheet) << id;
    }
}

// Builds the same three pages in a plain sheet as a measure, then expects the main window to be
// that size scaled, less the height of its hidden Cancel button.
TEST_F(SheetTest, ShorterByTheRescaledCancelButton) {
    // The same sheet without the main window's initialisation gives the unscaled size.
    CKORA_Control_CenterDlg scan2(link, db, clock);
    KORA_Tx_SetupDlg tx2(link, db, clock);
    KORA_Rx_SetupDlg rx2(link, db, clock);
    ui::PropertySheet plain(QStringLiteral("plain"));
    // Separate page objects are needed, since those of the fixture already belong to the other
    // sheet.
    for (ui::PropertyPage* page : std::vector<ui::PropertyPage*>{&scan2, &tx2, &rx2}) {
        plain.AddPage(page);
    }
    plain.Create();
    ASSERT_TRUE(plain.Item(res::IDCANCEL)->isVisibleTo(&plain));

    const ScaleFactors f = Factors();
    const int cancelHeight = sheet.Item(res::IDCANCEL)->height();
    const QRect plainCancel = plain.Item(res::IDCANCEL)->geometry();
    // The real top edge is kept because truncation makes a scaled height depend on position: at
    // 12/13 a height of 20 becomes 18 from 50 to 70 but 19 from 57 to 77. The horizontal edges do
    // not matter here and stay 0.
    const PixelRect unscaled{0, plainCancel.y(), 0, plainCancel.y() + plainCancel.height()};
    EXPECT_EQ(cancelHeight, ui::ScaleChildRect(unscaled, f).height());
    EXPECT_EQ(sheet.width(), plain.width() * f.numX / f.denX);
    // The button's height comes off after the scaling, so the already scaled height is subtracted.
    EXPECT_EQ(sheet.height(), plain.height() * f.numY / f.denY - cancelHeight);
    EXPECT_EQ(sheet.minimumSize(), sheet.maximumSize());  // fixed size
}

TEST_F(SheetTest, FirstPageIsActiveAfterEveryPageWasActivated) {
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    EXPECT_EQ(sheet.Tabs()->Bar()->currentIndex(), 0);
    EXPECT_FALSE(scan.isHidden());
    EXPECT_TRUE(tx.isHidden());
    EXPECT_TRUE(rx.isHidden());
    // Pages other than the active one must exist as well, since the rescaling needs their
    // controls.
    for (ui::PropertyPage* page : Pages()) {
        EXPECT_TRUE(page->IsCreated());
    }
    EXPECT_EQ(sheet.Tabs()->Bar()->tabText(0), QStringLiteral("Device Scan Page"));
    EXPECT_EQ(sheet.Tabs()->Bar()->tabText(1), QStringLiteral("Tx Setup Page"));
    EXPECT_EQ(sheet.Tabs()->Bar()->tabText(2), QStringLiteral("Rx Setup Page"));
}

// Takes controls from all three pages and compares both position and font, so a page missed by the
// rescaling shows up.
TEST_F(SheetTest, EveryPageIsRescaledToThePageFont) {
    const QFont font = *sheet.PageFont();
    EXPECT_EQ(font.pixelSize(), ui::PointFontPixelHeight(86, ui::ScreenDpi()));
    struct Probe {
        ui::PropertyPage* page;
        int id;
        QRect expected;
    };
    const Probe probes[] = {
        {&scan, res::IDC_BUTTON_START_SCAN, Scaled(352, 40, 103, 13)},
        {&scan, res::IDC_EDIT_TX_LIST, Scaled(20, 130, 207, 159)},
        {&tx, res::IDC_TX_UPDATE, Scaled(249, 267, 104, 18)},
        {&rx, res::IDC_RX_UPDATE, Scaled(249, 267, 104, 18)},
    };
    for (const Probe& p : probes) {
        QWidget* control = p.page->Item(p.id);
        ASSERT_NE(control, nullptr) << p.id;
        EXPECT_EQ(control->geometry(), p.expected) << p.id;
        EXPECT_EQ(control->font(), font) << p.id;
    }
    // Drop-down lists keep their open list's height through the rescale.
    auto* txList = tx.ItemAs<ui::DropDownList>(res::IDC_TX_DEVICE_COMBO);
    ASSERT_NE(txList, nullptr);
    // The open rectangle is compared because the closed box takes its height from the font and
    // would not match the template.
    EXPECT_EQ(txList->DroppedRect(), Scaled(15, 19, 212, 120));
    auto* rxList = rx.ItemAs<ui::DropDownList>(res::IDC_RX_BAUDRATE);
    ASSERT_NE(rxList, nullptr);
    EXPECT_EQ(rxList->DroppedRect(), Scaled(127, 192, 94, 110));
}

TEST_F(SheetTest, ChoosingATabShowsThatPageOnly) {
    sheet.show();
    QTabBar* bar = sheet.Tabs()->Bar();
    // A real mouse click covers the path from the tab bar to the page switch, which a direct call
    // to SetActivePage would bypass.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(2).center());
    EXPECT_EQ(sheet.GetActiveIndex(), 2);
    EXPECT_TRUE(scan.isHidden());
    EXPECT_FALSE(rx.isHidden());
    EXPECT_EQ(rx.geometry(), sheet.Tabs()->DisplayRect());
}

// Runs `open` and, inside the modal run it starts, checks the About box and presses OK.
void ExpectAboutBox(const std::function<void()>& open) {
    bool seen = false;
    // Queued before open() is called, because open() blocks in the modal loop and this has to fire
    // from inside it. If no About box is the active modal window, `seen` stays false.
    QTimer::singleShot(0, [&seen] {
        auto* about = dynamic_cast<CAboutDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(about, nullptr);
        seen = true;
        EXPECT_EQ(about->windowTitle(), QStringLiteral("About KORA_Control_Center"));
        const auto labels = about->findChildren<QLabel*>();
        const bool hasVersion = std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
            return l->text() == QStringLiteral("KORA_Control_Center, Version 2.0");
        });
        EXPECT_TRUE(hasVersion);
        auto* ok = about->ItemAs<QAbstractButton>(res::IDOK);
        ASSERT_NE(ok, nullptr);
        // Ends the modal run, without which open() below would not return.
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    open();
    EXPECT_TRUE(seen);
}

// The steps build on each other from page 0: 1, 2, wrap to 0, back with wrap to 2, then 1. The
// last step is Tab without Ctrl and must leave the page as it is. Qt delivers Shift with Tab as
// Key_Backtab, hence that key in the table.
TEST_F(SheetTest, CtrlTabAndCtrlPageKeysStepThroughThePagesAndWrap) {
    sheet.show();
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int expected;
    } steps[] = {{Qt::Key_Tab, Qt::ControlModifier, 1},
                 {Qt::Key_PageDown, Qt::ControlModifier, 2},
                 {Qt::Key_Tab, Qt::ControlModifier, 0},
                 {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 2},
                 {Qt::Key_PageUp, Qt::ControlModifier, 1},
                 {Qt::Key_Tab, Qt::NoModifier, 1}};
    for (const auto& s : steps) {
        // Typed where the operator's focus would be: in the page's first drop-down list.
        QWidget* focus = sheet.GetActivePage()->findChild<QComboBox*>();
        // A page without a drop-down list has the key sent to the sheet itself. With one, the keys
        // must reach the sheet although QComboBox handles the page keys for its own entries.
        if (focus == nullptr) {
            focus = &sheet;
        }
        focus->setFocus();
        QTest::keyClick(focus, s.key, s.modifiers);
        EXPECT_EQ(sheet.GetActiveIndex(), s.expected) << s.key;
        EXPECT_EQ(sheet.Tabs()->Bar()->currentIndex(), s.expected) << s.key;
    }
    EXPECT_FALSE(tx.isHidden());
    EXPECT_TRUE(scan.isHidden());
}

// Opens the box in three ways: through the menu entry, through the scan page's system command
// handler and with F1.
TEST_F(SheetTest, AboutBoxFromTheSystemMenuEntryAndF1) {
    ASSERT_FALSE(sheet.GetSystemMenu().IsEmpty());
    QMenu* menu = sheet.GetSystemMenu().BuildMenu(&sheet);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_TRUE(actions[0]->isSeparator());
    EXPECT_EQ(actions[1]->text(), QStringLiteral("&About KORA_Control_Center..."));
    EXPECT_EQ(actions[1]->data().toInt(), res::IDM_ABOUTBOX);
    // The action pointers above belong to the menu, so it is deleted after the last check that
    // uses them.
    delete menu;

    ExpectAboutBox([this] { sheet.GetSystemMenu().Run(res::IDM_ABOUTBOX); });
    // The low four bits of a system command do not matter.
    ExpectAboutBox([this] { scan.OnSysCommand(res::IDM_ABOUTBOX | 0x3); });

    sheet.show();
    sheet.activateWindow();
    // The key press needs an active window to arrive as it would from an operator.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    ExpectAboutBox([this] { QTest::keyClick(&sheet, Qt::Key_F1); });
}

}  // namespace
}  // namespace kora
