// The Rx Upgrade dialog against a simulated receiver on loopback, under the offscreen
// platform with a fast clock: the picker, the course of an upgrade as the bar and the status
// text show it, the result boxes, file problems, closing during an upgrade, and a second
// upgrade in the same dialog. What both dialogs share is tested here once.

#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "common/StopSignal.h"
#include "resources/ResourceIds.h"
#include "sim/Fault.h"
#include "ui_test_main.h"
#include "upgrade/FirmwareUpload.h"
#include "upgrade/gui/CRxUpgradeDialog.h"
#include "upgrade_dialog_fixture.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

using test::Tick;
using Dialog = test::Recorded<CRxUpgradeDialog>;

constexpr int kPiece = 8192;

class RxUpgradeDialog : public ::testing::Test {
protected:
    explicit RxUpgradeDialog(Clock::Millis upgradingTime = 2000ms)
        : bed(test::UpgradeBedOptions(upgradingTime)) {}

    void SetUp() override {
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        rx = bed.Rx();
        dialog = std::make_unique<Dialog>(bed.link(), bed.clock(), res::IDC_RXUP_PROGRESS);
        dialog->targetIp = rx;
        dialog->show();
        prompter.barProbe = [this] { return dialog->ProgressPos(res::IDC_RXUP_PROGRESS); };
    }

    void Pick(const QString& path) {
        prompter.picks.push_back(path);
        dialog->OnBnClickedBrowse();
    }
    // Picks `path`, starts the upgrade and waits until it has ended.
    void Upgrade(const QString& path) {
        Pick(path);
        const size_t shown = prompter.messages.size();
        dialog->OnBnClickedUpgrade();
        ASSERT_TRUE(dialog->UpgradeRunning());
        EXPECT_FALSE(dialog->IsItemEnabled(res::IDC_RXUP_UPGRADE));
        ASSERT_TRUE(test::WaitUntil([&] { return !dialog->UpgradeRunning(); }));
        ASSERT_EQ(prompter.messages.size(), shown + 1);
        EXPECT_TRUE(dialog->IsItemEnabled(res::IDC_RXUP_UPGRADE));
    }
    const test::ShownMessage& LastMessage() const { return prompter.messages.back(); }
    std::vector<int> Codes() { return test::TcpCodes(bed.simulator(), rx); }

    test::LoopbackBed bed;
    Ipv4 rx{};
    test::FakePrompter prompter;
    ui::ScopedPrompter scoped{prompter};
    test::FirmwareFiles files;
    std::unique_ptr<Dialog> dialog;
};

TEST_F(RxUpgradeDialog, PickerStoresThePathAndEnablesTheUpgradeButton) {
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Rx Upgrade"));
    EXPECT_FALSE(dialog->IsItemEnabled(res::IDC_RXUP_UPGRADE));
    EXPECT_EQ(dialog->ItemText(res::IDC_RXUP_STATUS), QString());

    Pick(QString());  // cancelled
    EXPECT_FALSE(dialog->IsItemEnabled(res::IDC_RXUP_UPGRADE));
    EXPECT_TRUE(dialog->RxFirmwarePath().isEmpty());

    // A name with markup is shown as it is.
    const QString path = files.Write(QStringLiteral("<b>rx &amp; fw.pkg"), 10);
    Pick(path);
    EXPECT_TRUE(dialog->IsItemEnabled(res::IDC_RXUP_UPGRADE));
    EXPECT_EQ(dialog->RxFirmwarePath(), path);
    EXPECT_EQ(dialog->ItemText(res::IDC_RXUP_PATH), path);

    Pick(QString());  // a later cancel keeps the pick
    EXPECT_EQ(dialog->RxFirmwarePath(), path);
    ASSERT_EQ(prompter.filters.size(), 3u);
    EXPECT_EQ(prompter.filters[0],
              QStringLiteral("Tx FW Files (*.pkg)|*.pkg|All Files (*.*)|*.*||"));
    EXPECT_FALSE(prompter.pickerOwned);
    EXPECT_TRUE(Codes().empty());
}

// Five pieces, then the receiver's own states: the bar shows the offset of the piece being
// sent (never the full size), stays at the last offset while the receiver works, and goes
// back to 0 with the result box.
TEST_F(RxUpgradeDialog, SuccessfulUpgradeShowsItsCourseAndTheResult) {
    const int size = 4 * kPiece + 7232;  // 40000
    Upgrade(files.Write(QStringLiteral("rx.pkg"), size));

    const test::ShownMessage& box = LastMessage();
    EXPECT_EQ(box.caption, QStringLiteral("Upgrade Result"));
    EXPECT_EQ(box.text, QStringLiteral("Firmware Upgrade Is Success!"));
    EXPECT_EQ(box.icon, ui::MessageIcon::Information);
    EXPECT_FALSE(box.owned);
    EXPECT_EQ(box.barPosition, 4 * kPiece);
    EXPECT_EQ(dialog->ProgressPos(res::IDC_RXUP_PROGRESS), 0);
    EXPECT_EQ(dialog->ItemAs<QProgressBar>(res::IDC_RXUP_PROGRESS)->maximum(), size);
    EXPECT_EQ(dialog->ItemText(res::IDC_RXUP_STATUS), QString());
    EXPECT_EQ(dialog->FirmwareSize(), size);

    ASSERT_FALSE(dialog->barValues.empty());
    EXPECT_EQ(dialog->barValues.back(), 0);
    for (size_t i = 0; i + 1 < dialog->barValues.size(); ++i) {
        const int value = dialog->barValues[i];
        EXPECT_EQ(value % kPiece, 0) << value;
        EXPECT_LT(value, size);
        if (i > 0) {
            EXPECT_GE(value, dialog->barValues[i - 1]) << "the bar went back";
        }
    }
    bool upgrading = false;
    for (const Tick& tick : dialog->ticks) {
        ASSERT_TRUE(tick.status.has_value());
        if (test::UpgradingDots(*tick.status) >= 0) {
            upgrading = true;
            EXPECT_EQ(tick.position, 4 * kPiece);
        } else {
            EXPECT_FALSE(upgrading) << "uploading again after upgrading";
            EXPECT_EQ(*tick.status, QStringLiteral("Uploading - (%1 Byte)").arg(tick.position));
        }
    }
    EXPECT_TRUE(upgrading) << "no tick while the receiver reported state 1";

    const auto device = bed.simulator().Device(rx);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->upload.image, test::FirmwareFiles::Image(size));
    const std::vector<int> codes = Codes();
    EXPECT_EQ(test::Count(codes, 37), 5);
    EXPECT_EQ(codes.back(), 39);
}

struct EndCase {
    const char* name;
    const char* fault;
    QString text;
    ui::MessageIcon icon;
    int pieces;  // command 37 exchanges sent
    int position;
};

// A code the receiver sends in reply 38 ends the upload at once: no further piece, no state
// query. A code without a message ends the display too and names the code.
TEST_F(RxUpgradeDialog, EndsOfAnUploadAndTheirBoxes) {
    constexpr ui::MessageIcon kError = ui::MessageIcon::Error;
    constexpr ui::MessageIcon kInfo = ui::MessageIcon::Information;
    const EndCase cases[] = {
        {"240", "reject-piece=3:240", QStringLiteral("Invalid Firmware Type!"), kError, 3,
         2 * kPiece},
        {"241", "reject-piece=1:241", QStringLiteral("Invalid Firmware Size!"), kError, 1, 0},
        {"242", "reject-piece=3:242", QStringLiteral("Wrong Upload Position!"), kError, 3,
         2 * kPiece},
        {"243", "reject-piece=2:243", QStringLiteral("Invalid Write Size!"), kError, 2, kPiece},
        {"255", "reject-piece=3:255", QStringLiteral("Target Device Memory Allocation Is Failed!"),
         kError, 3, 2 * kPiece},
        {"2 before the end", "reject-piece=2:2", QStringLiteral("Firmware Upgrade Is Success!"),
         kInfo, 2, kPiece},
        {"3", "reject-piece=3:3", QStringLiteral("Firmware Upgrade Is Failed!"), kError, 3,
         2 * kPiece},
        {"unknown 5", "reject-piece=3:5",
         QStringLiteral("The upgrade ended with code 5, which has no message of its own."), kError,
         3, 2 * kPiece},
        {"five failed exchanges", "no-reply", QStringLiteral("Firmware Upload Is Failed!"), kError,
         5, 0},
    };
    const QString path = files.Write(QStringLiteral("rx.pkg"), 3 * kPiece);
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        bed.simulator().ClearFaults();
        std::string error;
        ASSERT_TRUE(bed.simulator().SetFault(rx, c.fault, &error)) << error;
        bed.simulator().ClearLog();
        Upgrade(path);
        EXPECT_EQ(LastMessage().caption, QStringLiteral("Upgrade Result"));
        EXPECT_EQ(LastMessage().text, c.text);
        EXPECT_EQ(LastMessage().icon, c.icon);
        EXPECT_EQ(LastMessage().barPosition, c.position);
        EXPECT_EQ(dialog->ProgressPos(res::IDC_RXUP_PROGRESS), 0);
        EXPECT_EQ(dialog->ItemText(res::IDC_RXUP_STATUS), QString());
        EXPECT_EQ(Codes(), std::vector<int>(static_cast<size_t>(c.pieces), 37));
    }
}

// A file that cannot be had whole is reported in a result box, and nothing is sent.
TEST_F(RxUpgradeDialog, FileProblemsAreReportedAndNothingIsSent) {
    const QString gone = files.Write(QStringLiteral("gone.pkg"), 100);
    const QString folder = files.Path(QStringLiteral("folder.pkg"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString huge = files.Path(QStringLiteral("huge.pkg"));
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64{1} << 31));  // sparse: 2 GiB exactly
    }
    struct Case {
        QString path;
        const char* reason;
    };
    const Case cases[] = {
        {gone, "cannot be opened"},
        {folder, "is not a regular file"},
        {huge, "2 GiB or larger"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Pick(c.path);
        QFile::remove(gone);
        dialog->OnBnClickedUpgrade();
        ASSERT_TRUE(test::WaitUntil([&] { return !dialog->UpgradeRunning(); }));
        ASSERT_FALSE(prompter.messages.empty());
        EXPECT_EQ(LastMessage().caption, QStringLiteral("Upgrade Result"));
        EXPECT_EQ(LastMessage().icon, ui::MessageIcon::Error);
        EXPECT_FALSE(LastMessage().owned);
        EXPECT_TRUE(LastMessage().text.contains(c.path)) << LastMessage().text.toStdString();
        EXPECT_TRUE(LastMessage().text.contains(QString::fromLatin1(c.reason)))
            << LastMessage().text.toStdString();
        EXPECT_TRUE(dialog->IsItemEnabled(res::IDC_RXUP_UPGRADE));
    }
    EXPECT_EQ(prompter.messages.size(), 3u);
    EXPECT_TRUE(dialog->ticks.empty());
    EXPECT_TRUE(Codes().empty());
}

// A second upgrade starts from Uploading at offset 0, never from the first one's final state.
TEST_F(RxUpgradeDialog, SecondUpgradeStartsFromUploadingAtOffsetZero) {
    const QString path = files.Write(QStringLiteral("rx.pkg"), 3 * kPiece);
    ASSERT_TRUE(bed.simulator().SetFault(rx, "reject-piece=3:242"));
    Upgrade(path);
    ASSERT_EQ(LastMessage().text, QStringLiteral("Wrong Upload Position!"));
    ASSERT_EQ(dialog->Progress().uploadState.load(), 242);

    bed.simulator().ClearFaults();
    ASSERT_TRUE(bed.simulator().SetFault(rx, "late-reply=1000"));  // the first tick sees piece 1
    const size_t before = dialog->ticks.size();
    Upgrade(path);
    ASSERT_GT(dialog->ticks.size(), before);
    const Tick& first = dialog->ticks[before];
    EXPECT_EQ(first.position, 0);
    EXPECT_EQ(first.status.value_or(QString()), QStringLiteral("Uploading - (0 Byte)"));
    EXPECT_EQ(LastMessage().text, QStringLiteral("Firmware Upgrade Is Success!"));
    const auto device = bed.simulator().Device(rx);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->upload.image, test::FirmwareFiles::Image(3 * kPiece));
}

// A receiver that stays in state 1: the dots cycle through 0 to 17 until the dialog is
// closed; the close asks first, then cancels the upgrade and joins both workers.
TEST_F(RxUpgradeDialog, UpgradingDotsCycleUntilACloseCancelsTheUpgrade) {
    ASSERT_TRUE(bed.simulator().SetFault(rx, "stay-upgrading"));
    Pick(files.Write(QStringLiteral("rx.pkg"), 100));
    dialog->OnBnClickedUpgrade();
    const auto upgradingTicks = [&] {
        int n = 0;
        for (const Tick& t : dialog->ticks) {
            n += t.status && test::UpgradingDots(*t.status) >= 0 ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(test::WaitUntil([&] { return upgradingTicks() >= 40; }));

    std::vector<int> dots;
    for (const Tick& t : dialog->ticks) {
        if (t.status && test::UpgradingDots(*t.status) >= 0) {
            dots.push_back(test::UpgradingDots(*t.status));
            EXPECT_EQ(t.position, 0);
        }
    }
    EXPECT_EQ(dots.front(), 0);
    for (size_t i = 1; i < dots.size(); ++i) {
        EXPECT_EQ(dots[i], dots[i - 1] == 17 ? 0 : dots[i - 1] + 1) << "tick " << i;
    }
    EXPECT_EQ(*std::max_element(dots.begin(), dots.end()), 17);

    // A pick while the upgrade runs does not free the button.
    Pick(files.Write(QStringLiteral("next.pkg"), 10));
    EXPECT_FALSE(dialog->IsItemEnabled(res::IDC_RXUP_UPGRADE));

    dialog->answers = {false, true};
    dialog->close();  // the close box; "no" keeps the dialog and the upgrade
    EXPECT_EQ(dialog->asked, 1);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->UpgradeRunning());

    dialog->close();
    EXPECT_EQ(dialog->asked, 2);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), 2);
    EXPECT_EQ(dialog->Workers().Running(), 0);
    EXPECT_FALSE(dialog->UpgradeRunning());
    const size_t sent = Codes().size();
    bed.clock().SleepFor(2000ms);  // ten poll intervals
    test::WaitUntil([] { return false; }, 50ms);
    EXPECT_EQ(Codes().size(), sent) << "the upload went on after the close";
    EXPECT_TRUE(prompter.messages.empty());
}

TEST_F(RxUpgradeDialog, TheDialogStaysUsableWhileTheResultIsOnShow) {
    prompter.holdBoxes = true;
    Pick(files.Write(QStringLiteral("rx.pkg"), 3 * kPiece));
    dialog->OnBnClickedUpgrade();
    ASSERT_TRUE(test::WaitUntil([&] { return prompter.openBoxes.size() == 1; }));
    EXPECT_EQ(LastMessage().text, QStringLiteral("Firmware Upgrade Is Success!"));
    EXPECT_GT(dialog->ProgressPos(res::IDC_RXUP_PROGRESS), 0);  // back to 0 once confirmed
    // A pick works meanwhile; a second upgrade waits for the confirmation.
    const QString next = files.Write(QStringLiteral("next.pkg"), 10);
    Pick(next);
    EXPECT_EQ(dialog->ItemText(res::IDC_RXUP_PATH), next);
    EXPECT_TRUE(dialog->UpgradeRunning());
    EXPECT_FALSE(dialog->IsItemEnabled(res::IDC_RXUP_UPGRADE));

    prompter.openBoxes.front()();
    EXPECT_EQ(dialog->ProgressPos(res::IDC_RXUP_PROGRESS), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return !dialog->UpgradeRunning(); }));
    EXPECT_TRUE(dialog->IsItemEnabled(res::IDC_RXUP_UPGRADE));

    // Closing while the next result is on show asks nothing once the upload has returned:
    // no upgrade is left to stop.
    dialog->OnBnClickedUpgrade();
    ASSERT_TRUE(test::WaitUntil([&] { return prompter.openBoxes.size() == 2; }));
    ASSERT_TRUE(test::WaitUntil([&] { return !dialog->UploadRunning(); }));
    dialog->close();
    EXPECT_EQ(dialog->asked, 0);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->Workers().Running(), 0);
}

// A receiver that answers every state query with an end state keeps its upload polling
// after the result box came up: a close still asks first, and a yes stops the polling.
TEST_F(RxUpgradeDialog, ClosingWhileAResultIsOnShowAsksFirstWhileTheUploadRuns) {
    ASSERT_TRUE(bed.simulator().SetReplyOverride(rx, 39, {241}));
    prompter.holdBoxes = true;
    Pick(files.Write(QStringLiteral("rx.pkg"), 100));
    dialog->OnBnClickedUpgrade();
    ASSERT_TRUE(test::WaitUntil([&] { return prompter.openBoxes.size() == 1; }));
    EXPECT_EQ(LastMessage().text, QStringLiteral("Invalid Firmware Size!"));
    ASSERT_TRUE(dialog->UploadRunning());

    dialog->answers = {false, true};
    dialog->close();  // "no": the dialog, the box and the upload stay
    EXPECT_EQ(dialog->asked, 1);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->UploadRunning());

    dialog->close();
    EXPECT_EQ(dialog->asked, 2);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->Workers().Running(), 0);
    const size_t sent = Codes().size();
    bed.clock().SleepFor(2000ms);  // ten state-query intervals
    test::Pump(50ms);
    EXPECT_EQ(Codes().size(), sent) << "the state queries went on after the close";
}

// An upload that notices its cancel only after a while, as one in the middle of an exchange
// would.
class SlowToStop : public test::Recorded<CRxUpgradeDialog> {
public:
    using Recorded::Recorded;

    void StartUpload(const QString& path, std::chrono::milliseconds lag) {
        StartUpgrade(path, [lag](Link&, const Ipv4&, const uint8_t*, int32_t, UploadProgress&,
                                 const StopSignal* cancel) {
            while (!cancel->WaitFor(5ms)) {
            }
            std::this_thread::sleep_for(lag);
            return kUploadCancelled;
        });
    }
};

// The close waits for the workers in a local event loop: the window goes on processing
// events (a timer ticks) until they have ended, and the close returns soon after.
TEST_F(RxUpgradeDialog, ACloseDuringAnUploadKeepsTheWindowLiveUntilTheWorkersEnd) {
    SlowToStop slow(bed.link(), bed.clock(), res::IDC_RXUP_PROGRESS);
    slow.targetIp = rx;
    slow.show();
    prompter.picks.push_back(files.Write(QStringLiteral("rx.pkg"), 100));
    slow.OnBnClickedBrowse();
    slow.StartUpload(slow.RxFirmwarePath(), 300ms);
    ASSERT_TRUE(test::WaitUntil([&] { return slow.Workers().Running() == 2; }));

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    slow.answers = {true};
    const auto start = std::chrono::steady_clock::now();
    slow.close();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(slow.asked, 1);
    EXPECT_FALSE(slow.isVisible());
    EXPECT_EQ(slow.Workers().Running(), 0);
    EXPECT_GE(ticks, 5) << "the window stopped processing events while the workers ended";
    EXPECT_LT(took, 2s);
}

TEST_F(RxUpgradeDialog, ClosingWithoutAnUpgradeAsksNothing) {
    dialog->close();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->asked, 0);
}

TEST_F(RxUpgradeDialog, EnterEndsTheDialogButAsksFirstWhileAnUpgradeRuns) {
    ASSERT_TRUE(bed.simulator().SetFault(rx, "stay-upgrading"));
    Pick(files.Write(QStringLiteral("rx.pkg"), 100));
    dialog->OnBnClickedUpgrade();
    ASSERT_TRUE(dialog->UpgradeRunning());
    auto* pathEdit = dialog->ItemAs<QLineEdit>(res::IDC_RXUP_PATH);
    ASSERT_NE(pathEdit, nullptr);
    pathEdit->setFocus();

    dialog->answers = {false, true};
    QTest::keyClick(pathEdit, Qt::Key_Return);  // "no": the upgrade goes on
    EXPECT_EQ(dialog->asked, 1);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->UpgradeRunning());

    QTest::keyClick(pathEdit, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(dialog->asked, 2);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), 1);
    EXPECT_EQ(dialog->Workers().Running(), 0);
}

// A status poll of another device that does not answer (a transmitter rebooting, say) waits
// its whole reply wait; the dialog's upload and its close do not wait for it.
TEST(RxUpgradeDialogBeside, ClosingDoesNotWaitForASilentDevicesPoll) {
    test::LoopbackOptions options = test::UpgradeBedOptions();
    options.speedUp = 5.0;  // a silent device's wait: 2 s of real time
    test::LoopbackBed bed(options);
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    const Ipv4 tx = bed.Tx();
    const Ipv4 rx = bed.Rx();
    ASSERT_TRUE(bed.simulator().SetFault(tx, "no-reply"));
    ASSERT_TRUE(bed.simulator().SetFault(rx, "stay-upgrading"));
    test::FakePrompter prompter;
    ui::ScopedPrompter scoped{prompter};
    test::FirmwareFiles files;
    Dialog dialog(bed.link(), bed.clock(), res::IDC_RXUP_PROGRESS);
    dialog.targetIp = rx;
    dialog.show();
    prompter.picks.push_back(files.Write(QStringLiteral("rx.pkg"), 100));
    dialog.OnBnClickedBrowse();

    std::atomic<bool> pollDone{false};
    std::thread statusPoll([&] {
        int link = 0;
        (void)bed.commands().TxGetLinkStatus(tx, link);
        pollDone = true;
    });
    ASSERT_TRUE(bed.simulator().WaitForLog(1, 10s));  // the poll's request is out
    dialog.OnBnClickedUpgrade();
    ASSERT_TRUE(test::WaitUntil([&] {
        return !test::TcpCodes(bed.simulator(), rx).empty() &&
               dialog.ItemText(res::IDC_RXUP_STATUS).startsWith(QStringLiteral("Upgrading"));
    }));
    ASSERT_FALSE(pollDone) << "the poll should still be waiting; the test lost its premise";

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    dialog.answers = {true};
    dialog.close();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.Workers().Running(), 0);
    test::Pump(100ms);
    EXPECT_FALSE(pollDone) << "the close waited for another device's exchange";
    EXPECT_GE(ticks, 3) << "the window stopped processing events";
    statusPoll.join();
}

}  // namespace
}  // namespace kora
