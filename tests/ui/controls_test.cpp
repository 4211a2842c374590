// Controls built from templates and addressed by id: texts, lists, address boxes, progress
// bars, digit-only edits, and the text rules (plain text, "\r\n" lines, dialog integers).

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

#include <memory>

#include "discovery/gui/CKORA_Control_CenterDlg.h"
#include "resources/ResourceIds.h"
#include "ui/Controls.h"
#include "ui/Dialog.h"
#include "ui/Prompts.h"
#include "ui_test_main.h"

namespace kora {
namespace {

// A window built from the Tx Setup template: address boxes, lists, edits, labels.
class TxTemplate : public ::testing::Test {
protected:
    // The tests type into the fields and look up child controls, so the window is created from its
    // template and shown before each of them.
    void SetUp() override {
        window.Create();
        window.show();
    }
    ui::Dialog window{res::IDD_TX_SETUP};
};

TEST_F(TxTemplate, ControlsExistByIdWithTheirInitialState) {
    EXPECT_NE(window.ItemAs<ui::IpAddressEdit>(res::IDC_TX_IP), nullptr);
    EXPECT_NE(window.ItemAs<ui::DropDownList>(res::IDC_TX_BAUDRATE), nullptr);
    EXPECT_NE(window.ItemAs<QLineEdit>(res::IDC_TX_GROUP_ID), nullptr);
    // These texts and enabled states are expected straight after creation, before the test has set
    // anything.
    EXPECT_EQ(window.ItemText(res::IDC_TX_DEVICE_NAME), QStringLiteral("-----"));
    EXPECT_EQ(window.ItemText(res::IDC_TX_DHCP), QStringLiteral("On"));
    EXPECT_FALSE(window.IsItemEnabled(res::IDC_TX_MAC));
    EXPECT_TRUE(window.IsItemEnabled(res::IDC_TX_UPDATE));
    // 4242 stands for an id that the template lacks: looking it up gives null, and list queries on
    // it give -1.
    EXPECT_EQ(window.Item(4242), nullptr);
    // Unknown ids are ignored rather than crashing.
    window.SetItemText(4242, QStringLiteral("x"));
    EXPECT_EQ(window.ComboGetCurSel(4242), -1);
}

TEST_F(TxTemplate, AddressBoxReadsBlankFieldsAsZero) {
    window.SetAddress(res::IDC_TX_IP, {192, 168, 1, 20});
    EXPECT_EQ(window.Address(res::IDC_TX_IP), (Ipv4{192, 168, 1, 20}));
    EXPECT_FALSE(window.IsAddressBlank(res::IDC_TX_IP));

    auto* box = window.ItemAs<ui::IpAddressEdit>(res::IDC_TX_IP);
    box->Field(1)->clear();
    box->Field(3)->clear();
    EXPECT_EQ(window.Address(res::IDC_TX_IP), (Ipv4{192, 0, 1, 0}));

    window.ClearAddress(res::IDC_TX_IP);
    EXPECT_TRUE(window.IsAddressBlank(res::IDC_TX_IP));
    EXPECT_EQ(window.Address(res::IDC_TX_IP), (Ipv4{0, 0, 0, 0}));
    window.SetAddress(res::IDC_TX_IP, {0, 0, 0, 0});
    EXPECT_FALSE(window.IsAddressBlank(res::IDC_TX_IP));  // shows 0.0.0.0
}

TEST_F(TxTemplate, AddressFieldsTakeOnlyOctets) {
    auto* box = window.ItemAs<ui::IpAddressEdit>(res::IDC_TX_NETMASK);
    // Typed key by key: 3 is taken, the letter refused, 0 makes 30, and the second 0 is refused
    // because it would make 300.
    QTest::keyClicks(box->Field(0), QStringLiteral("3a00"));
    EXPECT_EQ(box->Field(0)->text(), QStringLiteral("30"));  // "300" is no octet
    QTest::keyClicks(box->Field(1), QStringLiteral("255"));
    EXPECT_EQ(box->Field(1)->text(), QStringLiteral("255"));
}

TEST_F(TxTemplate, DropDownListKeepsItemsWhereTheyArePut) {
    const int id = res::IDC_TX_OUTPUT_PATH;
    // The steps build on each other: "b" goes in first, "a" is put before it, and "c" lands at
    // index 2. The list is then a, b, c.
    EXPECT_EQ(window.ComboInsertString(id, 0, QStringLiteral("b")), 0);
    EXPECT_EQ(window.ComboGetCurSel(id), -1);  // inserting selects nothing
    EXPECT_EQ(window.ComboInsertString(id, 0, QStringLiteral("a")), 0);
    EXPECT_EQ(window.ComboAddString(id, QStringLiteral("c")), 2);
    // An index beyond the end is refused with -1 and adds nothing, so the count stays 3.
    EXPECT_EQ(window.ComboInsertString(id, 7, QStringLiteral("x")), -1);
    EXPECT_EQ(window.ComboCount(id), 3);
    EXPECT_EQ(window.ComboText(id, 1), QStringLiteral("b"));

    window.ComboSetCurSel(id, 1);
    EXPECT_EQ(window.ComboGetCurSel(id), 1);
    // The list becomes z, a, b, c, so the selected "b" moves from index 1 to 2.
    window.ComboInsertString(id, 0, QStringLiteral("z"));
    EXPECT_EQ(window.ComboGetCurSel(id), 2);  // the selection stays on "b"
    // Deleting the selected item leaves nothing selected instead of passing the selection to a
    // neighbour.
    window.ComboDeleteString(id, 2);
    EXPECT_EQ(window.ComboGetCurSel(id), -1);
    // The list has three items left, so index 9 selects nothing.
    window.ComboSetCurSel(id, 9);
    EXPECT_EQ(window.ComboGetCurSel(id), -1);
    window.ComboReset(id);
    EXPECT_EQ(window.ComboCount(id), 0);
}

TEST_F(TxTemplate, DigitEditsTakeDigitsUpToTheirMaximum) {
    window.SetDigitsOnly(res::IDC_TX_FHD_BITRATE, 65535);
    window.LimitText(res::IDC_TX_FHD_BITRATE, 5);
    auto* edit = window.ItemAs<QLineEdit>(res::IDC_TX_FHD_BITRATE);
    // The x and the dash are dropped and 6553 remains. The final 6 would make 65536, one above the
    // maximum, and is refused.
    QTest::keyClicks(edit, QStringLiteral("6x5-536"));
    EXPECT_EQ(edit->text(), QStringLiteral("6553"));  // 65536 would not fit
    QTest::keyClicks(edit, QStringLiteral("5"));
    EXPECT_EQ(edit->text(), QStringLiteral("65535"));
    edit->clear();
    // 70000 has the five digits that LimitText allows, so it is the maximum that refuses the last
    // 0.
    QTest::keyClicks(edit, QStringLiteral("70000"));
    EXPECT_EQ(edit->text(), QStringLiteral("7000"));

    window.LimitText(res::IDC_TX_NAME_EDIT, 32);
    auto* name = window.ItemAs<QLineEdit>(res::IDC_TX_NAME_EDIT);
    // Forty characters are typed and the last eight must be dropped.
    QTest::keyClicks(name, QString(40, QLatin1Char('n')));
    EXPECT_EQ(name->text().size(), 32);
}

TEST_F(TxTemplate, TextsAreShownAsPlainText) {
    // The markup and the entity must come back character for character; a label that guessed the
    // format would render them as rich text.
    const QString markup = QStringLiteral("<b>KORA</b> &amp; <i>x</i>");
    window.SetItemText(res::IDC_TX_DEVICE_NAME, markup);
    auto* label = window.ItemAs<QLabel>(res::IDC_TX_DEVICE_NAME);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(window.ItemText(res::IDC_TX_DEVICE_NAME), markup);
    // C3 A9 is the UTF-8 form of one accented letter, so a conversion through another encoding
    // would change the bytes.
    window.SetItemTextUtf8(res::IDC_TX_FW_VERSION, "v1.2 \xC3\xA9");
    EXPECT_EQ(window.ItemTextUtf8(res::IDC_TX_FW_VERSION), "v1.2 \xC3\xA9");
    // Checks every label of the window, including those the test has not written to.
    for (QLabel* each : window.findChildren<QLabel*>()) {
        EXPECT_EQ(each->textFormat(), Qt::PlainText) << each->text().toStdString();
    }
}

TEST(ScanTemplate, ProgressAndListEdits) {
    ui::Dialog window(res::IDD_KORA_CONTROL_CENTER_DIALOG);
    window.Create();
    window.SetProgressRange(res::IDC_PROGRESS_SCAN, 0, 5);
    window.SetProgressPos(res::IDC_PROGRESS_SCAN, 3);
    EXPECT_EQ(window.ProgressPos(res::IDC_PROGRESS_SCAN), 3);
    // The range set above ends at 5, so 9 must not be stored as it is.
    window.SetProgressPos(res::IDC_PROGRESS_SCAN, 9);
    EXPECT_EQ(window.ProgressPos(res::IDC_PROGRESS_SCAN), 5);  // clamped to the range

    window.AppendItemText(res::IDC_EDIT_TX_LIST, QStringLiteral("TX-A\r\n"));
    window.AppendItemText(res::IDC_EDIT_TX_LIST, QStringLiteral("<b>TX-B</b>\r\n"));
    // The text has to come back with "\r\n", although the document behind the edit splits lines
    // into blocks.
    EXPECT_EQ(window.ItemText(res::IDC_EDIT_TX_LIST), QStringLiteral("TX-A\r\n<b>TX-B</b>\r\n"));
    auto* edit = window.ItemAs<QPlainTextEdit>(res::IDC_EDIT_TX_LIST);
    EXPECT_EQ(edit->document()->blockCount(), 3);  // two names and the empty last line
    EXPECT_EQ(edit->document()->findBlockByNumber(1).text(), QStringLiteral("<b>TX-B</b>"));
    // Appending must leave no undo step behind.
    EXPECT_FALSE(edit->document()->isUndoAvailable());

    window.SetItemText(res::IDC_EDIT_TX_LIST, QString());
    EXPECT_EQ(window.ItemText(res::IDC_EDIT_TX_LIST), QString());

    // The logo keeps its colours though the picture control is disabled.
    auto* logo = window.ItemAs<ui::Picture>(res::IDC_PICTURE_LOGO);
    // ASSERT ends the test here, since the lines below dereference the pointer.
    ASSERT_NE(logo, nullptr);
    EXPECT_FALSE(logo->isEnabled());
    EXPECT_EQ(logo->pixmap().size(), QSize(134, 36));
}

TEST(DialogInt, ReadsSignedDecimalOrZero) {
    struct Case {
        const char* text;
        int value;
        bool ok;
    };
    // Blanks around a number are accepted, blanks or letters within it are not. The values on both
    // sides of the int limit show that overflow is reported as a failure with 0, not wrapped or
    // clamped. The smallest int is written as a subtraction because 2147483648 is itself no int
    // literal.
    const Case cases[] = {
        {"5", 5, true},
        {" 12 ", 12, true},
        {"-3", -3, true},
        {"+4", 4, true},
        {"", 0, false},
        {"abc", 0, false},
        {"12abc", 0, false},
        {"1 2", 0, false},
        {"-", 0, false},
        {"2147483647", 2147483647, true},
        {"2147483648", 0, false},
        {"-2147483648", -2147483647 - 1, true},
        {"99999999999999999999", 0, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected flag, so a parser that never writes it fails the
        // check.
        bool ok = !c.ok;
        EXPECT_EQ(ui::ParseDialogInt(QString::fromUtf8(c.text), &ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
}

TEST(ScanSeconds, ZeroAndNonsenseMeanOneAndHugeValuesClamp) {
    struct Case {
        const char* text;
        int seconds;
    };
    // Unlike ParseDialogInt, a number too large for an int is clamped here, while text without a
    // number gives 1. A negative number keeps its sign. The limit of 2147483 times 1000 still fits
    // a 32-bit int; 2147484 times 1000 does not.
    const Case cases[] = {
        {"5", 5},
        {"", 1},
        {"0", 1},
        {"abc", 1},
        {"-3", -3},
        {"2147483", 2147483},
        {"2147484", 2147483},
        {"99999999999", 2147483},
        {"-99999999999", -2147483},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CKORA_Control_CenterDlg::ScanSecondsFrom(QString::fromUtf8(c.text)), c.seconds)
            << c.text;
    }
}

TEST(OpenMessage, TheBoxTakesClicksOverAModalWindowLeavesItUsableAndGoesWithIt) {
    // Owned by pointer so that the test can destroy the window while a message box is open over
    // it.
    auto over = std::make_unique<QDialog>();
    over->setWindowModality(Qt::ApplicationModal);
    over->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(over.get()));
    int closed = 0;
    // Finds the box as a child of the window, which is unambiguous only while a single box exists.
    // The first box must therefore be gone before the second call.
    const auto open = [&] {
        ui::Prompts().OpenMessage(QStringLiteral("Upgrade Result"), QStringLiteral("<b>done</b>"),
                                  ui::MessageIcon::Error, over.get(), [&closed] { ++closed; });
        return over->findChild<QMessageBox*>();
    };

    // QPointer turns null when the box is destroyed, which lets the test observe the deletion.
    QPointer<QMessageBox> box = open();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Upgrade Result"));
    EXPECT_EQ(box->text(), QStringLiteral("<b>done</b>"));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    // The box must not become modal itself; the window below stays the active modal one and so
    // remains usable.
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), over.get());
    EXPECT_EQ(closed, 0);
    // A click reaches it through the window system, although a modal window is open.
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    // The event goes to the box's window, not to the button, so the button's centre is mapped to
    // box coordinates.
    QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {}, ok->mapTo(box, ok->rect().center()));
    EXPECT_EQ(closed, 1);
    QTest::qWait(0);  // the box deletes itself once closed
    // Delivers any deferred delete still queued, so the null check does not depend on an event
    // loop picking it up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(box.isNull());

    box = open();
    ASSERT_NE(box, nullptr);
    // Destroying the window takes the open box with it, and the callback must not run for that:
    // the count stays at 1 from the click.
    over.reset();
    EXPECT_TRUE(box.isNull());
    EXPECT_EQ(closed, 1);
}

TEST(FileFilter, WindowsFilterBecomesQtFilter) {
    // The Windows form is a list of name and pattern pairs split by "|" and closed by "||"; Qt
    // separates entries with ";;". A pattern already in the name is not repeated, and "*.*"
    // becomes "*", since Qt would match only names with a dot.
    EXPECT_EQ(ui::QtFileFilter(QStringLiteral("Tx FW Files (*.pkg)|*.pkg|All Files (*.*)|*.*||")),
              QStringLiteral("Tx FW Files (*.pkg);;All Files (*)"));
    // This name has no parentheses, so the patterns are added to it, with the semicolon between
    // them turned into a space.
    EXPECT_EQ(ui::QtFileFilter(QStringLiteral("Images|*.png;*.bmp||")),
              QStringLiteral("Images (*.png *.bmp)"));
}

}  // namespace
}  // namespace kora
