/*
 * Runs one set of behaviour checks on a Setup page talking to simulated devices; whatever differs
 * between the two page kinds comes from the traits type. A typical test files the devices, opens
 * the page, chooses one and waits until a status poll has enabled the buttons. It then clears the
 * simulator's log and acts, so the codes it compares come from that action and the polls running
 * beside it. Devices must be registered before the page opens, because opening fills the selector
 * from the registry. StatusRunCount and Workers().Running() show whether polling and countdown
 * threads are alive.
 */
#pragma once

// What the Tx and Rx Setup pages do alike, run against each page by its test program
// (INSTANTIATE_TYPED_TEST_SUITE_P(Tx, SetupPageCases, TxTraits) and so on).

#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "common/DeviceText.h"
#include "config/SetupFormat.h"
#include "setup_page_fixture.h"

namespace kora::test {

// Adds nothing to the fixture; it gives googletest a suite name to hang the typed tests on. The
// base depends on Traits, so the tests must reach its members through this->, and member templates
// such as ItemAs need the word template in front.
template <class Traits>
class SetupPageCases : public SetupPageFixture<Traits> {};
TYPED_TEST_SUITE_P(SetupPageCases);

// Register is not called, so the registry is empty and the page opens with no device to choose.
// The second activation checks that coming back to an empty list neither selects anything nor
// starts a thread.
TYPED_TEST_P(SetupPageCases, EmptyListLeavesTheSelectorEmptyTheFieldsClearedAndNoThread) {
    using T = TypeParam;
    this->Open();
    this->page->OnKillActive();
    this->page->OnSetActive();  // a second visit, still nothing found
    EXPECT_EQ(this->page->ComboCount(T::kSelector), 0);
    EXPECT_EQ(this->page->SelectedIndex(), -1);
    // The labels show five dashes when there is no value, while the edit fields checked below go
    // empty and the address control goes to 0.0.0.0.
    for (int id : {T::kNameLabel, T::kDeviceIp, T::kLan, T::kLock, T::kHdcp, T::kFirmware}) {
        EXPECT_EQ(this->Text(id), QStringLiteral("-----")) << id;
    }
    EXPECT_EQ(this->Text(T::kGroupId), QString());
    EXPECT_EQ(this->Text(T::kMac), QString());
    EXPECT_EQ(this->page->Address(T::kIp), (Ipv4{0, 0, 0, 0}));
    EXPECT_FALSE(this->page->IsItemChecked(T::kDhcp));
    for (int id : {T::kUpdate, T::kReboot, T::kUpgrade, T::kReset}) {
        EXPECT_FALSE(this->Enabled(id)) << id;
    }
    // Clicks without a device do nothing.
    this->page->OnBnClickedReboot();
    // The handlers are called directly because the buttons are disabled here and the Click helper
    // insists on an enabled one. This exercises the handlers' own handling of "no device
    // selected".
    this->page->OnBnClickedFactoryReset();
    this->page->OnBnClickedUpdate();
    // Gives a wrongly started worker time to run and send something before the counts and the log
    // are checked.
    Pump(100ms);
    EXPECT_EQ(this->page->StatusRunCount(), 0);
    EXPECT_EQ(this->page->Workers().Running(), 0);
    EXPECT_TRUE(this->bed->simulator().Log().empty());
}

// The selector holds two items but starts with none selected, so nothing is read until the
// operator chooses. The choice reads every value in the order of T::ReadCodes() and only then
// starts one status thread.
TYPED_TEST_P(SetupPageCases, ChoosingADeviceReadsInOrderThenPollsAndChoosingItAgainSendsNothing) {
    using T = TypeParam;
    this->Register();
    this->Open();
    ASSERT_EQ(this->page->ComboCount(T::kSelector), 2);
    EXPECT_EQ(this->page->ComboGetCurSel(T::kSelector), -1);
    this->Choose(0);
    EXPECT_EQ(this->page->SelectedIndex(), 0);
    ASSERT_TRUE(this->WaitForButtons());  // a poll saw link 1
    const std::vector<int> codes = this->Codes();
    const std::vector<int> reads = T::ReadCodes();
    // Guards the prefix comparison and the index below: there must be at least one code beyond the
    // reads.
    ASSERT_GT(codes.size(), reads.size());
    // Uses the unfiltered log because some reads share a code with a poll: the Rx list contains
    // 263, which NonStatusCodes would drop.
    EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + reads.size()), reads);
    EXPECT_EQ(codes[reads.size()], 13);  // then the status polls
    EXPECT_EQ(this->Text(T::kLan), QStringLiteral("Link Up"));
    EXPECT_EQ(this->Text(T::kLock), QStringLiteral("Lock"));
    EXPECT_EQ(this->Text(T::kDeviceIp), QString::fromStdString(FormatIpv4(this->Device())));
    EXPECT_EQ(this->page->StatusRunCount(), 1);

    this->bed->simulator().ClearLog();
    // Activates the item already selected. Status polls go on, so only the other codes must be
    // absent, and the run count of 1 shows that no second thread was started.
    this->Choose(0);
    Pump(300ms);  // several poll periods
    EXPECT_TRUE(this->NonStatusCodes(this->Device()).empty());
    EXPECT_EQ(this->page->StatusRunCount(), 1);
}

TYPED_TEST_P(SetupPageCases, AFailedReadShowsNothingAndUpdateLeavesThatRowAlone) {
    using T = TypeParam;
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    // The first device puts a baud rate on show, so the -1 expected later proves that a failed
    // read clears the control and does not merely leave it untouched.
    ASSERT_NE(this->page->ComboGetCurSel(T::kBaudRate), -1);
    // The second device answers these reads with nothing to decode.
    for (int code : {23, 25, 31, T::kFirmwareCode}) {
        ASSERT_TRUE(this->bed->simulator().SetReplyOverride(this->Device(1), code, {}));
    }
    this->Choose(1);
    // Checked straight after the choice, with no wait: the page reads the device before Choose
    // returns.
    EXPECT_EQ(this->page->ComboGetCurSel(T::kBaudRate), -1);
    for (int id : {T::kIp, T::kNetmask, T::kGateway}) {
        EXPECT_TRUE(this->page->IsAddressBlank(id)) << id;
    }
    EXPECT_EQ(this->Text(T::kNameEdit), QString());
    EXPECT_EQ(this->Text(T::kFirmware), QStringLiteral("-----"));
    // The name label keeps the name the scan found; the group ID was read.
    EXPECT_EQ(this->Text(T::kNameLabel), this->page->ComboText(T::kSelector, 1));
    EXPECT_EQ(this->Text(T::kGroupId), QString::number(this->State(1).groupId));

    // Failed reads do not keep the buttons away, since enabling them depends on the status poll
    // alone. Update must then treat the blank rows as unchanged: it writes nothing and shows no
    // box, instead of sending blanks to the device.
    ASSERT_TRUE(WaitUntil([&] { return this->Enabled(T::kUpdate); }));
    this->bed->simulator().ClearLog();
    this->page->OnBnClickedUpdate();
    EXPECT_TRUE(this->Writes(this->Device(1)).empty());
    EXPECT_TRUE(this->prompter.messages.empty());
}

// With no row changed, Update sends neither writes nor the re-read that follows a successful
// update. It also leaves the button enabled and the busy count back at 0.
TYPED_TEST_P(SetupPageCases, UpdateWithNothingChangedSendsNothing) {
    using T = TypeParam;
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    this->bed->simulator().ClearLog();
    this->page->OnBnClickedUpdate();
    Pump(100ms);
    EXPECT_TRUE(this->NonStatusCodes(this->Device()).empty());
    EXPECT_TRUE(this->Enabled(T::kUpdate));
    EXPECT_EQ(this->page->UpdateBusyCount(), 0);
}

TYPED_TEST_P(SetupPageCases, UpdateWritesExactlyTheChangedRowsInOrderThenReadsAgain) {
    using T = TypeParam;
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    // Changed in an order other than the rows'.
    this->page->SetItemText(T::kNameEdit, QStringLiteral("Hall 2"));
    this->page->SetItemText(T::kGroupId, QStringLiteral("77"));
    this->page->ComboSetCurSel(T::kBaudRate, 5);  // "9600"
    // A real mouse click toggles the box and runs the page's click handling. The device starts
    // with DHCP off, which is why the check below expects it on.
    QTest::mouseClick(this->page->template ItemAs<QAbstractButton>(T::kDhcp), Qt::LeftButton);
    this->bed->simulator().ClearLog();
    this->Click(T::kUpdate);

    // The codes are DHCP 1, baud rate 7, group ID 5 and name 29. The edits above were made as
    // name, group ID, baud rate, DHCP, so this order can only come from the page's rows.
    EXPECT_EQ(this->Writes(this->Device()), (std::vector<int>{1, 7, 5, 29}));
    const sim::DeviceState device = this->State();
    EXPECT_TRUE(device.dhcp);
    EXPECT_EQ(device.baudRate, 9600u);
    EXPECT_EQ(device.groupId, 77);
    EXPECT_EQ(device.NameText(), "Hall 2");
    // Everything was read again, after the writes.
    std::vector<int> reads = this->NonStatusCodes(this->Device());
    // Drops the four writes at the front. What remains must equal the full read list without its
    // status codes, which also proves that no read slipped in between the writes.
    reads.erase(reads.begin(), reads.begin() + 4);
    std::vector<int> expected = T::ReadCodes();
    // The expected list needs the same filter as the log. For Rx this removes 263, which is both
    // read and polled.
    expected.erase(std::remove_if(expected.begin(), expected.end(), T::IsStatus), expected.end());
    EXPECT_EQ(reads, expected);
    EXPECT_EQ(this->Text(T::kNameLabel), QStringLiteral("Hall 2"));
    EXPECT_TRUE(this->prompter.messages.empty());
}

// The box keeps its caption and first line and names the row that failed and why.
TYPED_TEST_P(SetupPageCases, AFailedWriteStopsTheRowsReadsNothingAndSaysWhichRowAndWhy) {
    using T = TypeParam;
    struct Case {
        const char* name;
        int device;
        sim::Fault fault;  // set once the device was read
        bool clickDhcp;
        std::vector<int> sent;  // what went out: up to the failed row, no read after it
        const char* row;
        const char* reason;
    };
    // In the DHCP case the baud rate and group ID are changed as well, yet only code 1 goes out,
    // so the first failure holds back the later rows. In the second case the group ID is the only
    // change.
    const Case cases[] = {
        {"the device refuses the DHCP row",
         0,
         sim::Fault::DeviceFailure(),
         true,
         {1},
         "DHCP",
         "device reported failure"},
        {"the device leaves the group ID unanswered",
         1,
         sim::Fault::NoReply(),
         false,
         {5},
         "group ID",
         "no reply within 10 s"},
    };
    this->Register();
    this->Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        this->Choose(c.device);
        ASSERT_TRUE(this->WaitForButtons());
        this->page->SetItemText(T::kGroupId, QStringLiteral("77"));
        if (c.clickDhcp) {
            // Gives the failing DHCP row a second changed row behind it, besides the group ID,
            // which must stay unsent.
            this->page->ComboSetCurSel(T::kBaudRate, 5);
            QTest::mouseClick(this->page->template ItemAs<QAbstractButton>(T::kDhcp),
                              Qt::LeftButton);
        }
        const Ipv4 device = this->Device(static_cast<size_t>(c.device));
        ASSERT_TRUE(this->bed->simulator().SetFault(device, c.fault));
        this->bed->simulator().ClearLog();
        // Both cases share one page and one prompter, so the box from the case before has to be
        // dropped for the count of 1 to hold.
        this->prompter.messages.clear();
        this->Click(T::kUpdate);

        EXPECT_EQ(this->NonStatusCodes(device), c.sent);
        ASSERT_EQ(this->prompter.messages.size(), 1u);
        const Message& box = this->prompter.messages[0];
        EXPECT_EQ(box.caption, QStringLiteral("Update Result"));
        EXPECT_EQ(box.text,
                  QStringLiteral("Device Setting Update Is Failed!\n\nRow: %1\nReason: %2")
                      .arg(QString::fromUtf8(c.row), QString::fromUtf8(c.reason)));
        EXPECT_EQ(box.icon, ui::MessageIcon::Error);
        // The operator's values stay.
        EXPECT_EQ(this->Text(T::kGroupId), QStringLiteral("77"));
        // The busy state must end on the failure path too, or the page would stay busy after the
        // first error.
        EXPECT_EQ(this->page->UpdateBusyCount(), 0);
    }
}

// The device holds 1200, a rate that is not in the page's list. The page must show it as it is and
// count the row as unchanged, so a rename sends 29 alone and the device keeps 1200.
TYPED_TEST_P(SetupPageCases, ABaudRateOutsideTheListIsShownAsItselfAndNotRewritten) {
    using T = TypeParam;
    this->Change(0, [](sim::DeviceState& d) { d.baudRate = 1200; });
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    EXPECT_EQ(this->SelectedText(T::kBaudRate), QStringLiteral("1200"));
    this->page->SetItemText(T::kNameEdit, QStringLiteral("Renamed"));
    this->bed->simulator().ClearLog();
    this->Click(T::kUpdate);
    EXPECT_EQ(this->Writes(this->Device()), (std::vector<int>{29}));
    EXPECT_EQ(this->State().baudRate, 1200u);
    EXPECT_EQ(this->SelectedText(T::kBaudRate), QStringLiteral("1200"));
}

// The device, the registry, the selector and the name label end up with the same name: the
// text typed, or, when longer than the 32-byte field, the text as sent, cut before the
// character that would not fit whole.
TYPED_TEST_P(SetupPageCases, ARenameReachesTheDeviceTheRegistryAndTheSelectorAlike) {
    using T = TypeParam;
    struct Case {
        int device;
        QString typed;
        QString shown;
    };
    // The second name is 31 bytes long up to "br", and the two-byte "ü" would take it to 33, past
    // the field's 32. The cut therefore falls before the "ü" and leaves one byte of the field
    // unused, not half a character.
    const Case cases[] = {
        {1, QStringLiteral("Bühne Süd"), QStringLiteral("Bühne Süd")},
        // 30 characters in 36 bytes; the "ü" takes bytes 31 and 32.
        {0, QStringLiteral("Bühne Süd – Übertragungsbrücke"),
         QStringLiteral("Bühne Süd – Übertragungsbr")},
    };
    this->Register();
    this->Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        this->Choose(c.device);
        ASSERT_TRUE(this->WaitForButtons());
        this->page->SetItemText(T::kNameEdit, c.typed);
        // Makes sure the edit took the whole text, so that any shortening seen later comes from
        // sending the name and not from typing it.
        ASSERT_EQ(this->Text(T::kNameEdit), c.typed);
        this->Click(T::kUpdate);

        // One number serves as selector position, registry index and simulator index. That works
        // because the registry is sorted into the order in which the bed numbers its devices.
        const auto index = static_cast<size_t>(c.device);
        EXPECT_EQ(QString::fromStdString(this->State(index).NameText()), c.shown);
        DeviceList registry;
        this->db.CopyDeviceList(T::kKind, &registry);
        ASSERT_EQ(registry.count(), 2);
        EXPECT_EQ(
            QString::fromStdString(DecodeDeviceText(registry.items[index].deviceName.data(), 32)),
            c.shown);
        EXPECT_EQ(this->page->ComboText(T::kSelector, c.device), c.shown);
        EXPECT_EQ(this->page->ComboGetCurSel(T::kSelector), c.device);
        EXPECT_EQ(this->Text(T::kNameLabel), c.shown);
        // The registry now matches the page's copy: coming back keeps the selection.
        this->page->OnKillActive();
        this->page->OnSetActive();
        // Without the rename in the registry, the page's copy would differ from it on return and
        // the selection would be cleared.
        EXPECT_EQ(this->page->SelectedIndex(), c.device);
    }
}

// The byte 0xE9 followed by a space is not valid UTF-8, so the page falls back to Latin-1 and
// shows "é". Sending that text back as UTF-8 would turn one byte into two, 0xC3 0xA9; only a name
// the operator edited may be written.
TYPED_TEST_P(SetupPageCases, ALatin1NameLeftUntouchedIsNotRewritten) {
    using T = TypeParam;
    this->Change(0, [](sim::DeviceState& d) {
        d.name.fill(0);
        const uint8_t latin1[] = {'C', 'a', 'f', 0xE9, ' ', 'T', 'x'};
        std::copy(std::begin(latin1), std::end(latin1), d.name.begin());
    });
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    EXPECT_EQ(this->Text(T::kNameEdit), QStringLiteral("Café Tx"));
    this->page->SetItemText(T::kGroupId, QStringLiteral("42"));
    this->bed->simulator().ClearLog();
    this->Click(T::kUpdate);
    // Changing only the group ID gives code 5 and no 29, and the byte on the device is still 0xE9.
    EXPECT_EQ(this->Writes(this->Device()), (std::vector<int>{5}));
    EXPECT_EQ(this->State().name[3], 0xE9);
}

// The name contains markup and an entity. QLabel guesses the format by default and would render it
// in bold, so the label has to be set to plain text; the selector and the edit must also show it
// character for character.
TYPED_TEST_P(SetupPageCases, DeviceTextsShowAsPlainText) {
    using T = TypeParam;
    const std::string name = "<b>A&amp;B</b>";
    this->Change(0, [&name](sim::DeviceState& d) { d.SetName(name); });
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    const QString shown = QString::fromStdString(name);
    EXPECT_EQ(this->page->ComboText(T::kSelector, 0), shown);
    EXPECT_EQ(this->Text(T::kNameEdit), shown);
    auto* label = this->page->template ItemAs<QLabel>(T::kNameLabel);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), shown);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

// Link value 1 enables the buttons and 0 disables them, while 2 shows "Link Up" and changes no
// button. The value 2 is therefore tried twice: first with the buttons off, then with them on, and
// each state must survive several polls.
TYPED_TEST_P(SetupPageCases, LinkTwoShowsLinkUpAndLeavesTheButtonsAlone) {
    using T = TypeParam;
    this->Change(0, [](sim::DeviceState& d) { d.link = 2; });
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForLan("Link Up"));
    Pump(300ms);
    for (int id : {T::kUpdate, T::kReboot, T::kUpgrade, T::kReset}) {
        EXPECT_FALSE(this->Enabled(id)) << id;
    }
    this->Change(0, [](sim::DeviceState& d) { d.link = 1; });
    ASSERT_TRUE(this->WaitForButtons());
    this->Change(0, [](sim::DeviceState& d) { d.link = 2; });
    // The link label reads the same for 1 and 2, so there is no text to wait for; the pause lets
    // polls with the new value arrive.
    Pump(300ms);
    for (int id : {T::kUpdate, T::kReboot, T::kUpgrade, T::kReset}) {
        EXPECT_TRUE(this->Enabled(id)) << id;
    }
    // A link that is down, or a poll that fails, takes them away.
    this->Change(0, [](sim::DeviceState& d) { d.link = 0; });
    ASSERT_TRUE(this->WaitForLan("Link Down"));
    ASSERT_TRUE(WaitUntil([&] { return !this->Enabled(T::kReset); }));
    EXPECT_FALSE(this->Enabled(T::kUpdate));
}

TYPED_TEST_P(SetupPageCases, AFailedRebootIsReportedAndTheCountdownRunsAnyway) {
    using T = TypeParam;
    // Half a second a step, so that every value of the countdown is seen here, also by a
    // sanitizer build on a busy machine.
    ASSERT_NO_FATAL_FAILURE(this->UseSpeedUp(2.0));
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    ASSERT_TRUE(this->bed->simulator().SetFault(this->Device(), sim::Fault::DeviceFailure()));
    this->Click(T::kReboot);
    // Polling has stopped by the time the click returns, so a device that is going down is not
    // polled during the countdown.
    EXPECT_EQ(this->page->StatusRunCount(), 0);
    EXPECT_FALSE(this->Enabled(T::kUpdate));
    EXPECT_FALSE(this->Enabled(T::kReboot));
    std::vector<int> seen;  // the countdown values shown, once each
    ASSERT_TRUE(WaitUntil([&] {
        const QString text = this->Text(T::kReboot);
        if (text.startsWith(QStringLiteral("Reboot(")) && text.endsWith(QLatin1Char(')'))) {
            // Takes the number from between the brackets: "Reboot(10)" has 10 characters, so
            // mid(7, 2) gives "10", and for "Reboot(9)" mid(7, 1) gives "9".
            const int n = text.mid(7, text.size() - 8).toInt();
            if (seen.empty() || seen.back() != n) {
                seen.push_back(n);
            }
        }
        // The plain caption also stands before the countdown begins, so it counts as the end only
        // once a number has been seen.
        return !seen.empty() && text == QStringLiteral("Reboot");
    }));
    EXPECT_EQ(seen, (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(this->bed->CountDiagnostic("reboot is failed\n"), 1);
    // Polling starts again afterwards (the device still fails: the link shows down).
    EXPECT_EQ(this->page->StatusRunCount(), 1);
    EXPECT_TRUE(this->WaitForLan("Link Down"));
}

TYPED_TEST_P(SetupPageCases, FactoryResetCountsDownWaitsForTheLinkAndShowsTheRereadDevice) {
    using T = TypeParam;
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    // Moves the group ID away from the factory value 1, so that its return to 1 later proves the
    // page shows values read after the reset.
    this->page->SetItemText(T::kGroupId, QStringLiteral("42"));
    this->Click(T::kUpdate);
    ASSERT_EQ(this->Text(T::kGroupId), QStringLiteral("42"));
    this->bed->simulator().ClearLog();

    this->Click(T::kReset);
    for (int id : {T::kUpdate, T::kReboot, T::kUpgrade, T::kReset}) {
        EXPECT_FALSE(this->Enabled(id)) << id;
    }
    bool sawCountdown = false;
    ASSERT_TRUE(WaitUntil([&] {
        // Remembers that the countdown was seen at any moment of the wait, because the caption is
        // plain again by the time the group ID changes.
        sawCountdown = sawCountdown || this->Text(T::kReset).startsWith("Factory Reset(");
        return this->Text(T::kGroupId) == QStringLiteral("1");  // the factory's group ID
    }));
    EXPECT_TRUE(sawCountdown);
    EXPECT_EQ(this->Text(T::kReset), QStringLiteral("Factory Reset"));
    const std::vector<int> codes = this->NonStatusCodes(this->Device());
    ASSERT_FALSE(codes.empty());
    // Code 35 is the reset command. It must come before the re-read, otherwise the page would show
    // the old values.
    EXPECT_EQ(codes.front(), 35);
    EXPECT_EQ(this->State().factoryResets, 1);
    ASSERT_TRUE(this->WaitForButtons());  // the status thread came back
    EXPECT_EQ(this->page->StatusRunCount(), 1);
}

// The countdown belongs to the device and not to the page being visible. Leaving stops polling but
// lets the countdown worker run on; returning meanwhile shows it still counting, and polling
// starts only when it ends.
TYPED_TEST_P(SetupPageCases, LeavingDuringARebootLetsItCountOnAndPollingFollowsItOnReturn) {
    using T = TypeParam;
    ASSERT_NO_FATAL_FAILURE(this->UseSpeedUp(2.0));
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    this->Click(T::kReboot);
    const auto rebootText = [&] { return this->Text(T::kReboot); };
    ASSERT_TRUE(WaitUntil([&] { return rebootText() == QStringLiteral("Reboot(7)"); }));

    this->page->OnKillActive();
    EXPECT_EQ(this->page->StatusRunCount(), 0);
    EXPECT_TRUE(WaitUntil([&] { return this->page->Workers().Running() == 1; }));  // countdown
    ASSERT_TRUE(WaitUntil([&] { return rebootText() == QStringLiteral("Reboot(5)"); }));

    this->page->OnSetActive();
    // The device still reboots: no polling until the countdown is over.
    EXPECT_TRUE(rebootText().startsWith(QStringLiteral("Reboot(")));
    EXPECT_EQ(this->page->StatusRunCount(), 0);
    EXPECT_FALSE(this->Enabled(T::kReboot));
    ASSERT_TRUE(WaitUntil([&] { return rebootText() == QStringLiteral("Reboot"); }));
    EXPECT_EQ(this->page->StatusRunCount(), 1);
    // Cleared after the countdown, so the codes waited for below can only come from the polling
    // that started again.
    this->bed->simulator().ClearLog();
    ASSERT_TRUE(this->WaitForButtons());
    ASSERT_TRUE(WaitUntil([&] { return !this->Codes().empty(); }));
    EXPECT_EQ(this->State().reboots, 1);
    EXPECT_EQ(this->page->SelectedIndex(), 0);
}

TYPED_TEST_P(SetupPageCases, LeavingDuringAFactoryResetStillShowsTheRereadDevice) {
    using T = TypeParam;
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    this->page->SetItemText(T::kGroupId, QStringLiteral("42"));
    this->Click(T::kUpdate);
    ASSERT_EQ(this->Text(T::kGroupId), QStringLiteral("42"));
    this->Click(T::kReset);
    ASSERT_TRUE(WaitUntil(
        [&] { return this->Text(T::kReset).startsWith(QStringLiteral("Factory Reset(")); }));

    this->page->OnKillActive();
    // The device is still the one chosen: its re-read shows, and a hidden page does not poll.
    ASSERT_TRUE(WaitUntil([&] { return this->Text(T::kGroupId) == QStringLiteral("1"); }));
    EXPECT_EQ(this->Text(T::kReset), QStringLiteral("Factory Reset"));
    EXPECT_EQ(this->page->StatusRunCount(), 0);
    // The reset worker ends by itself on a hidden page and leaves no status thread behind, so the
    // return below starts from no workers.
    ASSERT_TRUE(WaitUntil([&] { return this->page->Workers().Running() == 0; }));

    this->bed->simulator().ClearLog();
    this->page->OnSetActive();
    EXPECT_EQ(this->page->SelectedIndex(), 0);
    EXPECT_EQ(this->page->StatusRunCount(), 1);
    ASSERT_TRUE(this->WaitForButtons());
    // The re-read already took place while the page was hidden, so coming back needs polls only.
    EXPECT_TRUE(this->NonStatusCodes(this->Device()).empty());  // polled, not read again
    EXPECT_EQ(this->State().factoryResets, 1);
}

// The reset runs to its end while the other device is shown, and its re-read stays unseen;
// choosing the device again meanwhile shows the countdown and does not poll it.
TYPED_TEST_P(SetupPageCases, AnotherDeviceChosenDuringAFactoryResetLeavesItRunningUnseen) {
    using T = TypeParam;
    // At 2.0 the countdown lasts long enough in real time to change the selection three times
    // while it runs.
    ASSERT_NO_FATAL_FAILURE(this->UseSpeedUp(2.0));
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    this->Click(T::kReset);
    ASSERT_TRUE(WaitUntil(
        [&] { return this->Text(T::kReset).startsWith(QStringLiteral("Factory Reset(")); }));
    const Clock::Millis resetAt = this->bed->clock().Now();

    this->Choose(1);
    const QString otherName = QString::fromStdString(this->State(1).NameText());
    EXPECT_EQ(this->Text(T::kNameEdit), otherName);
    EXPECT_EQ(this->Text(T::kReset), QStringLiteral("Factory Reset"));
    // The other device is polled as usual and its reset button shows the plain caption: the
    // countdown text follows the device, not the button.
    EXPECT_EQ(this->page->StatusRunCount(), 1);
    // The countdown and the new status thread.
    EXPECT_TRUE(WaitUntil([&] { return this->page->Workers().Running() == 2; }));

    // Back to the resetting device once it answers again (its downtime is 3 s).
    ASSERT_TRUE(WaitUntil([&] { return this->bed->clock().Now() >= resetAt + 4000ms; }));
    this->Choose(0);
    EXPECT_TRUE(this->Text(T::kReset).startsWith(QStringLiteral("Factory Reset(")));
    for (int id : {T::kUpdate, T::kReboot, T::kUpgrade, T::kReset}) {
        EXPECT_FALSE(this->Enabled(id)) << id;
    }
    EXPECT_EQ(this->page->StatusRunCount(), 0);

    this->Choose(1);
    // From here on the log holds only what is sent after device 1 was chosen again, so the codes
    // for device 0 are the worker's re-read and nothing from the choice made before.
    this->bed->simulator().ClearLog();
    // The countdown worker has finished, re-read included, and the one worker left is the status
    // thread of device 1.
    ASSERT_TRUE(WaitUntil([&] { return this->page->Workers().Running() == 1; }));
    // The worker read the reset device into its own record; the page still shows the other.
    std::vector<int> reread = T::ReadCodes();
    reread.erase(std::remove_if(reread.begin(), reread.end(), T::IsStatus), reread.end());
    EXPECT_EQ(this->NonStatusCodes(this->Device(0)), reread);
    EXPECT_EQ(this->Text(T::kNameEdit), otherName);
    EXPECT_EQ(this->Text(T::kGroupId), QString::number(this->State(1).groupId));
    EXPECT_EQ(this->Text(T::kReset), QStringLiteral("Factory Reset"));
    EXPECT_EQ(this->page->StatusRunCount(), 1);
    EXPECT_EQ(this->page->SelectedIndex(), 1);
}

// On activation the page compares its copy of the list with the registry. An equal list keeps the
// selection and the values shown; a list that differs drops both, since a position may now mean
// another device.
TYPED_TEST_P(SetupPageCases, ReactivationKeepsAnUnchangedListAndClearsAChangedOne) {
    using T = TypeParam;
    this->Register();
    this->Open();
    this->Choose(1);
    ASSERT_TRUE(this->WaitForButtons());
    const QString groupShown = this->Text(T::kGroupId);

    this->page->OnKillActive();
    this->bed->simulator().ClearLog();
    this->page->OnSetActive();
    EXPECT_EQ(this->page->SelectedIndex(), 1);
    EXPECT_EQ(this->page->ComboGetCurSel(T::kSelector), 1);
    EXPECT_EQ(this->Text(T::kGroupId), groupShown);
    EXPECT_EQ(this->page->StatusRunCount(), 1);
    // Waits for a poll first, so the check for absent reads is made on a log known to be filling.
    ASSERT_TRUE(WaitUntil([&] { return !this->Codes(this->Device(1)).empty(); }));
    Pump(100ms);
    EXPECT_TRUE(this->NonStatusCodes(this->Device(1)).empty());  // polled, not read

    // A scan that found a record differing in infoWord1 only.
    this->page->OnKillActive();
    DeviceList registry;
    this->db.CopyDeviceList(T::kKind, &registry);
    // One flipped bit, 0x0204 to 0x0205, with name and address unchanged: the comparison must
    // cover this field as well.
    registry.items[0].infoWord1 ^= 1;
    this->db.UpdateDeviceEntry(T::kKind, 0, &registry.items[0]);
    this->page->OnSetActive();
    EXPECT_EQ(this->page->SelectedIndex(), -1);
    EXPECT_EQ(this->page->ComboGetCurSel(T::kSelector), -1);
    EXPECT_EQ(this->page->ComboCount(T::kSelector), 2);
    EXPECT_EQ(this->Text(T::kGroupId), QString());
    EXPECT_EQ(this->Text(T::kLan), QStringLiteral("-----"));
    EXPECT_EQ(this->page->StatusRunCount(), 0);
    // The buttons keep the state the last poll gave them.
    EXPECT_TRUE(this->Enabled(T::kUpdate));
}

TYPED_TEST_P(SetupPageCases, LeavingThePageStopsPolling) {
    this->Register();
    this->Open();
    this->Choose(0);
    ASSERT_TRUE(this->WaitForButtons());
    this->page->OnKillActive();
    EXPECT_EQ(this->page->StatusRunCount(), 0);
    ASSERT_TRUE(WaitUntil([&] { return this->page->Workers().Running() == 0; }));
    // Taken only after the last worker has ended, so a request still under way cannot be counted
    // later as a new poll.
    const size_t after = this->Codes().size();
    Pump(300ms);  // six poll periods
    EXPECT_EQ(this->Codes().size(), after);
}

TYPED_TEST_P(SetupPageCases, FirmwareUpgradeOpensTheDialogForTheDeviceWithPollingStopped) {
    using T = TypeParam;
    this->Register();
    this->Open();
    this->Choose(1);
    ASSERT_TRUE(this->WaitForButtons());
    Ipv4 target{};
    // Starts at -1 so that 0 can only mean the value was read while the dialog was open.
    int runCountWhileOpen = -1;
    // Clicking Upgrade opens a modal dialog and does not return until it closes. The timer is
    // queued beforehand and fires inside the dialog's event loop, where it inspects the dialog and
    // rejects it to let the click return.
    QTimer::singleShot(0, [&] {
        auto* dialog = dynamic_cast<typename T::UpgradeDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(T::kUpgradeCaption));
        target = dialog->targetIp;
        runCountWhileOpen = this->page->StatusRunCount();
        dialog->reject();
    });
    this->Click(T::kUpgrade);
    EXPECT_EQ(target, this->Device(1));
    EXPECT_EQ(runCountWhileOpen, 0);
    // Closing the dialog without an upgrade starts the status thread again.
    EXPECT_EQ(this->page->StatusRunCount(), 1);
}

TYPED_TEST_P(SetupPageCases, TheGroupIdEditHoldsOnlyDigitsOfAGroupId) {
    using T = TypeParam;
    this->Open();
    auto* edit = this->page->template ItemAs<QLineEdit>(T::kGroupId);
    ASSERT_NE(edit, nullptr);
    struct Case {
        const char* typed;
        const char* shown;
    };
    // Keys go in one by one through the edit's input check, which setText would bypass. The fifth
    // 9 would make 99999, above 65535, and is refused, leaving 9999; in "12a-3" the letter and the
    // dash are refused and the digits join up to 123.
    for (const Case& c : {Case{"65535", "65535"}, Case{"99999", "9999"}, Case{"12a-3", "123"}}) {
        edit->clear();
        QTest::keyClicks(edit, QString::fromUtf8(c.typed));
        EXPECT_EQ(edit->text(), QString::fromUtf8(c.shown)) << c.typed;
    }
}

// googletest checks this list against the tests defined above and aborts if a name is missing or
// unknown, so a new test has to be added here too.
REGISTER_TYPED_TEST_SUITE_P(
    SetupPageCases, EmptyListLeavesTheSelectorEmptyTheFieldsClearedAndNoThread,
    ChoosingADeviceReadsInOrderThenPollsAndChoosingItAgainSendsNothing,
    AFailedReadShowsNothingAndUpdateLeavesThatRowAlone, UpdateWithNothingChangedSendsNothing,
    UpdateWritesExactlyTheChangedRowsInOrderThenReadsAgain,
    AFailedWriteStopsTheRowsReadsNothingAndSaysWhichRowAndWhy,
    ABaudRateOutsideTheListIsShownAsItselfAndNotRewritten,
    ARenameReachesTheDeviceTheRegistryAndTheSelectorAlike, ALatin1NameLeftUntouchedIsNotRewritten,
    DeviceTextsShowAsPlainText, LinkTwoShowsLinkUpAndLeavesTheButtonsAlone,
    AFailedRebootIsReportedAndTheCountdownRunsAnyway,
    FactoryResetCountsDownWaitsForTheLinkAndShowsTheRereadDevice,
    LeavingDuringARebootLetsItCountOnAndPollingFollowsItOnReturn,
    LeavingDuringAFactoryResetStillShowsTheRereadDevice,
    AnotherDeviceChosenDuringAFactoryResetLeavesItRunningUnseen,
    ReactivationKeepsAnUnchangedListAndClearsAChangedOne, LeavingThePageStopsPolling,
    FirmwareUpgradeOpensTheDialogForTheDeviceWithPollingStopped,
    TheGroupIdEditHoldsOnlyDigitsOfAGroupId);

}  // namespace kora::test
