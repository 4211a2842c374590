// The hexadecimal entry control of the MAC address fields.

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include "config/gui/KORA_Rx_SetupDlg.h"
#include "config/gui/KORA_Tx_SetupDlg.h"
#include "resources/ResourceIds.h"
#include "ui/CHexEdit.h"
#include "ui_test_main.h"

namespace kora {
namespace {

// Sends synthetic key events to a live CHexEdit and compares the text that results, fixing which
// keys take effect: hex digits of either case, Delete and navigation do, while other characters,
// Backspace and control characters change nothing. Every fixture test starts with a new, empty
// control that SetUp shows and focuses. The final test needs no fixture and checks that both setup
// pages use this control for their MAC fields.
class HexEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        edit.show();
        edit.setFocus();
    }
    // A key as the window system delivers it: key code, typed text, modifiers.
    void Press(Qt::Key key, const QString& text, Qt::KeyboardModifiers mods = {}) {
        QTest::sendKeyEvent(QTest::Click, &edit, key, text, mods);
    }

    CHexEdit edit;
};

TEST_F(HexEditTest, HexDigitsAreInsertedAsTyped) {
    QTest::keyClicks(&edit, QStringLiteral("0123456789abcdefABCDEF"));
    EXPECT_EQ(edit.text(), QStringLiteral("0123456789abcdefABCDEF"));
}

TEST_F(HexEditTest, OtherCharactersAreDropped) {
    for (const char* typed : {"g", "G", " ", ":", "-", "z", "."}) {
        edit.clear();
        QTest::keyClicks(&edit, QString::fromUtf8(typed));
        EXPECT_EQ(edit.text(), QString()) << typed;
    }
    Press(Qt::Key_Adiaeresis, QStringLiteral("\u00e4"));
    EXPECT_EQ(edit.text(), QString());
    // A dropped character must not disturb its neighbours: the colon and the dash vanish, and the
    // digits around them close up to 0a1B2c.
    QTest::keyClicks(&edit, QStringLiteral("0a:1B-2c"));
    EXPECT_EQ(edit.text(), QStringLiteral("0a1B2c"));
}

TEST_F(HexEditTest, BackspaceIsDroppedButDeleteStillDeletes) {
    edit.setText(QStringLiteral("ABCD"));
    edit.end(false);
    Press(Qt::Key_Backspace, QStringLiteral("\b"));
    EXPECT_EQ(edit.text(), QStringLiteral("ABCD"));
    edit.home(false);
    // Delete carries the non-hex character 0x7f, yet must still remove the A after the cursor.
    Press(Qt::Key_Delete, QStringLiteral("\x7f"));
    EXPECT_EQ(edit.text(), QStringLiteral("BCD"));
}

TEST_F(HexEditTest, ControlCharactersAreDropped) {
    QApplication::clipboard()->setText(QStringLiteral("FF"));
    edit.setText(QStringLiteral("12AB"));
    // With everything selected, a cut would empty the text and a paste would turn it into FF.
    edit.selectAll();
    for (auto [key, code] : {std::pair{Qt::Key_X, 24}, {Qt::Key_V, 22}, {Qt::Key_Z, 26}}) {
        Press(key, QString(QChar(code)), Qt::ControlModifier);
        EXPECT_EQ(edit.text(), QStringLiteral("12AB")) << code;
    }
    QApplication::clipboard()->setText(QStringLiteral("kept"));
    // The selection still stands, so a working copy would replace "kept" with 12AB.
    Press(Qt::Key_C, QString(QChar(3)), Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("kept"));
    // Cleared first, so that a selection found afterwards could only come from Ctrl+A.
    edit.deselect();
    edit.end(false);
    Press(Qt::Key_A, QString(QChar(1)), Qt::ControlModifier);
    EXPECT_FALSE(edit.hasSelectedText());
}

TEST_F(HexEditTest, NavigationKeysKeepTheirEffect) {
    edit.setText(QStringLiteral("BC"));
    edit.end(false);
    QTest::keyClick(&edit, Qt::Key_Home);
    QTest::keyClicks(&edit, QStringLiteral("A"));
    QTest::keyClick(&edit, Qt::Key_End);
    QTest::keyClicks(&edit, QStringLiteral("d"));
    // The text is ABCd here; stepping left of the d makes the 0 land before it.
    QTest::keyClick(&edit, Qt::Key_Left);
    QTest::keyClicks(&edit, QStringLiteral("0"));
    EXPECT_EQ(edit.text(), QStringLiteral("ABC0d"));
}

TEST_F(HexEditTest, TextSetByTheProgramIsNotFiltered) {
    edit.setText(QStringLiteral("not hex: zz"));
    EXPECT_EQ(edit.text(), QStringLiteral("not hex: zz"));
}

TEST(HexEditBinding, SetupPagesMacFieldsAreDisabledHexEdits) {
    Link link;
    DeviceInfoDb db;
    KORA_Tx_SetupDlg tx(link, db, RealClock());
    KORA_Rx_SetupDlg rx(link, db, RealClock());
    tx.CreateControls();
    rx.CreateControls();
    for (QWidget* mac : {tx.Item(res::IDC_TX_MAC), rx.Item(res::IDC_RX_MAC)}) {
        // Also catches a null item, stopping before isEnabled() is called on it.
        ASSERT_NE(dynamic_cast<CHexEdit*>(mac), nullptr);
        EXPECT_FALSE(mac->isEnabled());
    }
}

}  // namespace
}  // namespace kora
