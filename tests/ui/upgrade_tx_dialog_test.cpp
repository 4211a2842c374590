// The Tx Upgrade dialog against a simulated transmitter on loopback, under the offscreen
// platform with a fast clock: its two pickers and their buttons, the firmware type each
// button sends, the dots cycling through 0 to 9, and an empty image.

#include <QAbstractButton>

#include <algorithm>

#include "resources/ResourceIds.h"
#include "ui_test_main.h"
#include "upgrade/gui/CTxUpgradeDialog.h"
#include "upgrade_dialog_fixture.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

using test::Tick;
using Dialog = test::Recorded<CTxUpgradeDialog>;

// These tests drive the dialog through its own handlers and buttons, then judge it from three
// records: the messages the fake prompter collected, the ticks the recording dialog kept, and the
// simulator's command log. A test queues a file path, lets the browse handler take it, starts an
// upgrade and waits for it to end before reading results. The fixture holds the simulated network,
// prompter, files and dialog together, so one test's state spans all the upgrades it runs. Sizes
// are chosen around the 8192-byte piece.
constexpr int kPiece = 8192;

// A failed ASSERT in SetUp skips the test body, so tests can use the dialog pointer without
// checking it.
class TxUpgradeDialog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        tx = bed.Tx();
        dialog = std::make_unique<Dialog>(bed.link(), bed.clock(), res::IDC_TXUP_PROGRESS);
        dialog->targetIp = tx;
        dialog->show();
        // The probe goes through the fixture to the dialog at the moment it is called, so it must
        // not run once the dialog is gone.
        prompter.barProbe = [this] { return dialog->ProgressPos(res::IDC_TXUP_PROGRESS); };
    }

    // The path has to be queued before the handler runs, because the handler asks the prompter for
    // it within the call.
    void PickTx(const QString& path) {
        prompter.picks.push_back(path);
        dialog->OnBnClickedBrowseTx();
    }
    void PickEncoder(const QString& path) {
        prompter.picks.push_back(path);
        dialog->OnBnClickedBrowseEncoder();
    }
    bool WaitForEnd() {
        return test::WaitUntil([&] { return !dialog->UpgradeRunning(); });
    }
    // The log keeps growing until ClearLog, so a test that runs several upgrades must clear it
    // between them or earlier pieces are returned too.
    std::vector<sim::LogEntry> Pieces() {
        std::vector<sim::LogEntry> pieces;
        for (const sim::LogEntry& e : bed.simulator().Log()) {
            if (e.proto == "tcp" && e.device == tx && e.code == 37) {
                pieces.push_back(e);
            }
        }
        return pieces;
    }

    // Declaration order matters: members are destroyed in reverse, so the dialog goes first, while
    // the link, clock and prompter it works with still exist.
    test::LoopbackBed bed{test::UpgradeBedOptions()};
    Ipv4 tx{};
    test::FakePrompter prompter;
    ui::ScopedPrompter scoped{prompter};
    test::FirmwareFiles files;
    std::unique_ptr<Dialog> dialog;
};

TEST_F(TxUpgradeDialog, EachPickerHasItsFilterAndFreesItsOwnButton) {
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Tx Upgrade"));
    EXPECT_FALSE(dialog->IsItemEnabled(res::IDC_TXUP_UPGRADE_TX));
    EXPECT_FALSE(dialog->IsItemEnabled(res::IDC_TXUP_UPGRADE_ENCODER));

    const QString pkg = files.Write(QStringLiteral("tx.pkg"), 10);
    PickTx(pkg);
    EXPECT_TRUE(dialog->IsItemEnabled(res::IDC_TXUP_UPGRADE_TX));
    EXPECT_FALSE(dialog->IsItemEnabled(res::IDC_TXUP_UPGRADE_ENCODER));
    EXPECT_EQ(dialog->ItemText(res::IDC_TXUP_TX_PATH), pkg);
    EXPECT_EQ(dialog->ItemText(res::IDC_TXUP_ENCODER_PATH), QString());

    const QString bin = files.Write(QStringLiteral("encoder.bin"), 10);
    PickEncoder(bin);
    EXPECT_TRUE(dialog->IsItemEnabled(res::IDC_TXUP_UPGRADE_ENCODER));
    EXPECT_EQ(dialog->ItemText(res::IDC_TXUP_ENCODER_PATH), bin);
    EXPECT_EQ(dialog->TxFirmwarePath(), pkg);
    EXPECT_EQ(dialog->EncoderFirmwarePath(), bin);

    // One filter is recorded per pick, in call order, so index 0 belongs to the Tx picker and 1 to
    // the encoder picker.
    ASSERT_EQ(prompter.filters.size(), 2u);
    EXPECT_EQ(prompter.filters[0],
              QStringLiteral("Tx FW Files (*.pkg)|*.pkg|All Files (*.*)|*.*||"));
    EXPECT_EQ(prompter.filters[1],
              QStringLiteral("Encoder FW Files (*.bin)|*.bin|All Files (*.*)|*.*||"));
    EXPECT_FALSE(prompter.pickerOwned);
}

// 8193 bytes: 8192 at offset 0, then 1 at 8192, each with the type of the button pressed and
// the total 8193 in its header; both buttons are disabled until the upgrade has ended.
TEST_F(TxUpgradeDialog, EachButtonSendsItsFirmwareFile) {
    struct Case {
        const char* name;
        int button;
        int32_t type;
        QString file;
    };
    // One byte over a piece is the smallest size that forces a second piece, and so a nonzero
    // offset.
    PickTx(files.Write(QStringLiteral("tx.pkg"), kPiece + 1));
    PickEncoder(files.Write(QStringLiteral("encoder.bin"), kPiece + 1));
    const Case cases[] = {
        {"Tx FW", res::IDC_TXUP_UPGRADE_TX, 1, dialog->TxFirmwarePath()},
        {"Encoder FW", res::IDC_TXUP_UPGRADE_ENCODER, 2, dialog->EncoderFirmwarePath()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed.simulator().ClearLog();
        // Messages pile up across the cases, so the check is for one more than before, not for a
        // total of one.
        const size_t shown = prompter.messages.size();
        // A real click also tests that the button is connected to its handler, which a direct call
        // would bypass.
        dialog->ItemAs<QAbstractButton>(c.button)->click();
        EXPECT_EQ(dialog->FirmwareType(), c.type);
        EXPECT_FALSE(dialog->IsItemEnabled(res::IDC_TXUP_UPGRADE_TX));
        EXPECT_FALSE(dialog->IsItemEnabled(res::IDC_TXUP_UPGRADE_ENCODER));
        ASSERT_TRUE(WaitForEnd());
        ASSERT_EQ(prompter.messages.size(), shown + 1);
        EXPECT_EQ(prompter.messages.back().text, QStringLiteral("Firmware Upgrade Is Success!"));
        EXPECT_EQ(prompter.messages.back().icon, ui::MessageIcon::Information);
        // When the message appears, the bar stands at the last piece's offset, 8192, not at the
        // total of 8193.
        EXPECT_EQ(prompter.messages.back().barPosition, kPiece);
        EXPECT_TRUE(dialog->IsItemEnabled(res::IDC_TXUP_UPGRADE_TX));
        EXPECT_TRUE(dialog->IsItemEnabled(res::IDC_TXUP_UPGRADE_ENCODER));

        const std::vector<sim::LogEntry> pieces = Pieces();
        ASSERT_EQ(pieces.size(), 2u);
        // The 13 bytes are the type, then three big-endian 32-bit values: total 0x2001 (8193),
        // offset 0 and length 0x2000 (8192). The second header has offset 0x2000 and length 1.
        const std::vector<uint8_t> header0 = {
            static_cast<uint8_t>(c.type), 0, 0, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0x20, 0x00};
        const std::vector<uint8_t> header1 = {
            static_cast<uint8_t>(c.type), 0, 0, 0x20, 0x01, 0, 0, 0x20, 0x00, 0, 0, 0, 0x01};
        EXPECT_TRUE(std::equal(header0.begin(), header0.end(), pieces[0].payload.begin()));
        EXPECT_TRUE(std::equal(header1.begin(), header1.end(), pieces[1].payload.begin()));
        // 13 header bytes plus the single remaining image byte.
        EXPECT_EQ(pieces[1].payload.size(), 14u);
        const auto device = bed.simulator().Device(tx);
        ASSERT_TRUE(device.has_value());
        EXPECT_EQ(device->upload.firmwareType, c.type);
        EXPECT_EQ(device->upload.image, test::FirmwareFiles::Image(kPiece + 1));
    }
}

TEST_F(TxUpgradeDialog, UpgradingDotsCycleThroughNine) {
    // The fault holds the transmitter in the upgrading state, so status ticks keep coming and the
    // upgrade does not end by itself.
    ASSERT_TRUE(bed.simulator().SetFault(tx, "stay-upgrading"));
    PickEncoder(files.Write(QStringLiteral("encoder.bin"), 100));
    dialog->OnBnClickedUpgradeEncoder();
    std::vector<int> dots;
    const auto collect = [&] {
        // Each poll rebuilds the list from all the ticks so far; without the clear, earlier ticks
        // would be counted again.
        dots.clear();
        for (const Tick& t : dialog->ticks) {
            const int n = t.status ? test::UpgradingDots(*t.status) : -1;
            if (n >= 0) {
                dots.push_back(n);
            }
        }
        // 25 values starting at 0 pass the wrap from 9 to 0 twice, at the 11th and the 21st.
        return dots.size() >= 25;
    };
    ASSERT_TRUE(test::WaitUntil(collect));
    EXPECT_EQ(dots.front(), 0);
    for (size_t i = 1; i < dots.size(); ++i) {
        EXPECT_EQ(dots[i], dots[i - 1] == 9 ? 0 : dots[i - 1] + 1) << "tick " << i;
    }
    EXPECT_EQ(*std::max_element(dots.begin(), dots.end()), 9);

    // The queued answer accepts the one question that closing during an upgrade raises. No worker
    // may be left when reject returns, and a cancelled upgrade shows no result message.
    dialog->answers = {true};
    dialog->reject();  // Esc
    EXPECT_EQ(dialog->asked, 1);
    EXPECT_EQ(dialog->Workers().Running(), 0);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(prompter.messages.empty());
}

// No piece is sent: the dialog goes straight to asking the state, which a transmitter that
// never received an image reports as failed.
TEST_F(TxUpgradeDialog, EmptyImageGoesStraightToTheStateQuery) {
    PickTx(files.Write(QStringLiteral("empty.pkg"), 0));
    dialog->OnBnClickedUpgradeTx();
    ASSERT_TRUE(WaitForEnd());
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages.back().text, QStringLiteral("Firmware Upgrade Is Failed!"));
    EXPECT_EQ(prompter.messages.back().icon, ui::MessageIcon::Error);
    EXPECT_TRUE(Pieces().empty());
    // The whole TCP exchange is one state query: the failed answer is final and is not asked for
    // again.
    EXPECT_EQ(test::TcpCodes(bed.simulator(), tx), std::vector<int>{39});
    EXPECT_EQ(dialog->FirmwareSize(), 0);
}

}  // namespace
}  // namespace kora
