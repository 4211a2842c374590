// The Devices page against simulated devices on loopback, on a fast clock: the table of a
// scan, sorting and filtering, a device going offline and coming back, bulk actions on the
// selected rows only, the event log and its CSV.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QStringList>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/DeviceText.h"
#include "config/SetupFormat.h"
#include "event_wait.h"
#include "fleet/PlanFile.h"
#include "fleet/WholeFile.h"
#include "fleet/gui/DevicesPage.h"
#include "fleet/gui/RolloutDialog.h"
#include "fleet/gui/RoutingDialog.h"
#include "fleet/gui/SitePlanDialog.h"
#include "resources/ResourceIds.h"
#include "tests/support/loopback_bed.h"
#include "ui/CellTips.h"
#include "ui/Prompts.h"
#include "ui_test_main.h"

namespace kora::test {
namespace {

using namespace std::chrono_literals;
using fleet::DeviceColumn;

// Drives the Devices page and its dialogs by clicks and keys, then compares what they show with
// the state and log of the simulated devices behind them. The scripted prompter answers message
// boxes and file choosers at once, so no test waits for a person. The fixture builds the simulated
// site, then the page, and scans once before each test; teardown goes the other way round, because
// the page's workers use the link. Page and dialog work goes on after a click returns, so tests
// wait until Busy() or Running() clears before they look at results. A derived fixture adds the
// routing dialog, and the tests at the end use the event log model alone.
class ScriptedPrompter : public ui::Prompter {
public:
    void ShowMessage(QWidget*, const QString&, const QString& text, ui::MessageIcon) override {
        messages.push_back(text);
    }
    QString OpenFile(QWidget*, const QString&) override { return {}; }
    // Records the question before answering, so a test can read its text even when the answer was
    // no.
    bool Confirm(QWidget*, const QString&, const QString& text) override {
        questions.push_back(text);
        return answer;
    }
    // Hands back the path the test stored beforehand, so savePath must be set before the click
    // that asks for it.
    QString SaveFile(QWidget*, const QString&) override { return savePath; }

    // Both lists grow for the length of a test and are not cleared between steps, so the sizes
    // checked are running totals.
    std::vector<QString> messages;
    std::vector<QString> questions;
    // Confirmed actions go ahead unless a test switches this off before its click.
    bool answer = true;
    QString savePath;
};

// Two transmitters (127.0.0.2, .3) and three receivers (.4 to .6), the page scanned.
class DevicesPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoopbackOptions options;
        options.txCount = 2;
        options.rxCount = 3;
        options.sim.rebootDowntime = 2000ms;
        options.sim.factoryResetDowntime = 2000ms;
        bed = std::make_unique<LoopbackBed>(options);
        // A failed ASSERT leaves SetUp early. GoogleTest then skips the test body but still runs
        // TearDown, where resetting a null pointer does no harm.
        ASSERT_TRUE(bed->Ready()) << bed->Error();
        // The callback only notes which device the page asked to open; the double-click and Enter
        // tests read that list.
        page = std::make_unique<DevicesPage>(
            bed->link(), bed->clock(),
            [this](const fleet::InventoryDevice& device) { opened.push_back(device.address); });
        page->SetScanMs(500);
        // The controls have to exist before Scan can fill in the target field and press the
        // button.
        page->CreateControls();
        page->OnInitDialog();
        page->OnSetActive();
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        Scan();
    }

    void TearDown() override {
        page.reset();  // stops and joins the page's workers before the link goes
        bed.reset();
    }

    void Scan() {
        page->SetItemText(res::IDC_DEV_TARGETS, QStringLiteral("127.0.0.0/29"));
        Click(res::IDC_DEV_SCAN);
        ASSERT_TRUE(WaitUntil([&] { return !page->Busy(); }));
        // Fails at once when a device did not answer the scan, rather than in some later lookup by
        // address.
        ASSERT_EQ(page->Model().rowCount(), 5);
    }

    // Returns void because ASSERT macros need it. A failure here ends only this helper, not the
    // test that called it.
    void Click(int id) {
        auto* button = page->ItemAs<QAbstractButton>(id);
        ASSERT_NE(button, nullptr);
        // click() on a disabled button does nothing, so without this check a test would wait for
        // work that never started.
        ASSERT_TRUE(button->isEnabled()) << id;
        button->click();
    }

    // The text shown in `column` of every row, in the order shown.
    std::vector<std::string> Column(DeviceColumn column) const {
        // Reads through the proxy, so sorting and filtering decide both which rows appear and
        // their order.
        std::vector<std::string> texts;
        const auto& filter = page->Filter();
        for (int row = 0; row < filter.rowCount(); ++row) {
            texts.push_back(
                filter.index(row, static_cast<int>(column)).data().toString().toStdString());
        }
        return texts;
    }

    // The row showing the device at `ip`, in the order shown; -1 when none.
    int RowOf(const Ipv4& ip) const {
        // Looks the address up in the shown table each time, because a sort, a filter or a refresh
        // can move the row. A device that is filtered out gives -1 as well.
        const auto addresses = Column(DeviceColumn::kAddress);
        const auto it = std::find(addresses.begin(), addresses.end(), FormatIpv4(ip));
        return it == addresses.end() ? -1 : static_cast<int>(it - addresses.begin());
    }

    // Replaces the selection with exactly these devices. Each must be visible in the table, since
    // its row is found through the proxy.
    void Select(const std::vector<Ipv4>& devices) {
        QTableView* table = page->Table();
        table->clearSelection();
        for (const Ipv4& ip : devices) {
            const int row = RowOf(ip);
            ASSERT_GE(row, 0) << FormatIpv4(ip);
            // Without the Clear flag each call adds a row to the selection, which is why the old
            // selection is cleared once before the loop.
            table->selectionModel()->select(
                page->Filter().index(row, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    // `ip` must be the address of a device in the model. The reference points into the model's own
    // list, so tests use it straight away instead of keeping it while the page goes on polling.
    const fleet::InventoryDevice& DeviceAt(const Ipv4& ip) const {
        const auto& devices = page->Model().Devices();
        return *std::find_if(devices.begin(), devices.end(),
                             [&](const fleet::InventoryDevice& d) { return d.address == ip; });
    }

    // The pointers refer to entries held by the page's log, so they are for immediate use, before
    // more events are appended.
    std::vector<const fleet::Event*> EventsOf(const Ipv4& ip, fleet::EventKind what) const {
        std::vector<const fleet::Event*> found;
        for (const auto& e : page->Log().Events()) {
            if (e.address == ip && e.what == what) {
                found.push_back(&e);
            }
        }
        return found;
    }

    // Declared before the page, so that even without TearDown the page would be destroyed first.
    std::unique_ptr<LoopbackBed> bed;
    std::unique_ptr<DevicesPage> page;
    std::vector<Ipv4> opened;
    ScriptedPrompter prompter;
    // Puts the scripted prompter in place for the whole life of the fixture. It is declared after
    // the prompter it refers to, so it is built later and destroyed earlier.
    ui::ScopedPrompter usePrompter{prompter};
};

TEST_F(DevicesPageTest, AScanListsEverySimulatedDeviceWithItsValues) {
    // The simulator's own state is the reference: each expected text is derived from it, not
    // written out here.
    for (const sim::DeviceState& d : bed->simulator().Devices()) {
        const int row = RowOf(d.address());
        ASSERT_GE(row, 0);
        const auto cell = [&](DeviceColumn column) {
            return Column(column)[static_cast<size_t>(row)];
        };
        const bool tx = d.kind == sim::DeviceKind::kTx;
        EXPECT_EQ(cell(DeviceColumn::kKind), tx ? "tx" : "rx");
        EXPECT_EQ(cell(DeviceColumn::kName), DecodeDeviceText(d.name.data(), d.name.size()));
        EXPECT_EQ(cell(DeviceColumn::kMac), FormatMac(d.mac));
        EXPECT_EQ(cell(DeviceColumn::kGroupId), std::to_string(d.groupId));
        EXPECT_EQ(cell(DeviceColumn::kDhcp), d.dhcp ? "on" : "off");
        // A transmitter shows two versions joined by " / ", a receiver a single one.
        EXPECT_EQ(cell(DeviceColumn::kFirmware),
                  tx ? d.txFirmwareVersion + " / " + d.encoderFirmwareVersion : d.firmwareVersion);
        EXPECT_EQ(cell(DeviceColumn::kLink), "up");
        EXPECT_EQ(cell(DeviceColumn::kVideoLock), d.videoLock ? "lock" : "unlock");
        EXPECT_EQ(cell(DeviceColumn::kHdcp), d.hdcp ? "on" : "off");
        // Model().Device counts rows of the model while `row` is a row of the proxy, hence the
        // mapping in between.
        EXPECT_TRUE(page->Model()
                        .Device(page->Filter().mapToSource(page->Filter().index(row, 0)).row())
                        .online);
    }
    // Receivers follow a transmitter of the site: it is named with its address.
    const std::string follows =
        Column(DeviceColumn::kFollows)[static_cast<size_t>(RowOf(bed->Rx(0)))];
    // The cell may hold the transmitter's name besides its address, so the address is searched for
    // rather than compared whole.
    EXPECT_NE(follows.find(FormatIpv4(bed->Tx(0))), std::string::npos) << follows;
}

TEST_F(DevicesPageTest, SortsByAnyColumnAndFiltersByTextAndKind) {
    page->Table()->sortByColumn(static_cast<int>(DeviceColumn::kAddress), Qt::DescendingOrder);
    // The highest address comes first: the third receiver at .6 down to the first transmitter at
    // .2.
    const std::vector<std::string> descending = {FormatIpv4(bed->Rx(2)), FormatIpv4(bed->Rx(1)),
                                                 FormatIpv4(bed->Rx(0)), FormatIpv4(bed->Tx(1)),
                                                 FormatIpv4(bed->Tx(0))};
    EXPECT_EQ(Column(DeviceColumn::kAddress), descending);
    page->Table()->sortByColumn(static_cast<int>(DeviceColumn::kKind), Qt::AscendingOrder);
    const auto kinds = Column(DeviceColumn::kKind);
    // Rows of the same kind may come in any order, so only the column itself is checked for being
    // sorted.
    EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));

    const std::string mac = FormatMac(bed->simulator().Device(bed->Rx(1))->mac);
    // Text and kind must both match: "rx-00" finds three rows among all kinds but none among
    // transmitters. The last case clears both and must bring all five rows back.
    const struct {
        QString text;
        int kind;  // 0 all, 1 Tx, 2 Rx
        size_t rows;
    } cases[] = {
        {QString(), 1, 2},
        {QString(), 2, 3},
        {QString::fromStdString(FormatIpv4(bed->Rx(1))), 0, 1},
        {QString::fromStdString(mac).toLower(), 0, 1},
        {QStringLiteral("rx-00"), 0, 3},  // names, any case
        {QStringLiteral("rx-00"), 1, 0},
        {QStringLiteral("no such device"), 0, 0},
        {QString(), 0, 5},
    };
    auto* kind = page->ItemAs<QComboBox>(res::IDC_DEV_KIND);
    for (const auto& c : cases) {
        page->ItemAs<QLineEdit>(res::IDC_DEV_FILTER)->setText(c.text);
        kind->setCurrentIndex(c.kind);
        // QComboBox sends activated only for a choice made by the user, not for setCurrentIndex,
        // so the test sends it by hand.
        emit kind->activated(c.kind);
        EXPECT_EQ(static_cast<size_t>(page->Filter().rowCount()), c.rows)
            << c.text.toStdString() << " kind " << c.kind;
    }
}

TEST_F(DevicesPageTest, ADeviceTakenAwayGoesOfflineAfterThreePollsAndComesBack) {
    const Ipv4 rx = bed->Rx(1);
    // The device stays in the simulator and merely stops answering, so the page can learn of it
    // only through polls that get no reply.
    ASSERT_TRUE(bed->simulator().SetFault(rx, "no-reply"));
    ASSERT_TRUE(WaitUntil([&] { return !DeviceAt(rx).online; }));
    EXPECT_GE(DeviceAt(rx).missedPolls, fleet::kMissedPollsOffline);
    const int row = RowOf(rx);
    // Taken after the wait, because the row and its contents may have changed while the page was
    // polling.
    const QModelIndex seen = page->Filter().index(row, static_cast<int>(DeviceColumn::kLastSeen));
    EXPECT_TRUE(seen.data().toString().startsWith(QStringLiteral("offline since ")));
    EXPECT_TRUE(seen.data(Qt::ForegroundRole).isValid());  // greyed
    // One event marks the change of state; the further polls missed meanwhile must not add their
    // own.
    EXPECT_EQ(EventsOf(rx, fleet::EventKind::kOffline).size(), 1u);
    // The others stay online.
    for (const auto& d : page->Model().Devices()) {
        // Expects exactly one device offline: the flag must be false for `rx` and true for each of
        // the others.
        EXPECT_EQ(d.online, d.address != rx) << FormatIpv4(d.address);
    }

    bed->simulator().ClearFaults(rx);
    ASSERT_TRUE(WaitUntil([&] { return DeviceAt(rx).online; }));
    // The row is looked up again, and the grey must be gone now that the device answers.
    EXPECT_FALSE(page->Filter()
                     .index(RowOf(rx), static_cast<int>(DeviceColumn::kLastSeen))
                     .data(Qt::ForegroundRole)
                     .isValid());
    EXPECT_EQ(EventsOf(rx, fleet::EventKind::kOnline).size(), 1u);
}

// One transmitter's link goes down, one receiver loses its video, one receiver stops
// answering: the summary counts them, each count filters the table, and the problem cells are
// marked by colour and an icon.
TEST_F(DevicesPageTest, TheSummaryCountsStatesAndEachCountFiltersTheTable) {
    // Three different faults on three devices, so that no count can be right by accident of
    // another.
    ASSERT_TRUE(bed->simulator().WithDevice(bed->Tx(1), [](sim::DeviceState& d) { d.link = 0; }));
    ASSERT_TRUE(
        bed->simulator().WithDevice(bed->Rx(0), [](sim::DeviceState& d) { d.videoLock = 0; }));
    ASSERT_TRUE(bed->simulator().SetFault(bed->Rx(2), "no-reply"));
    const auto summary = [&] {
        QStringList texts;
        for (int id : {res::IDC_DEV_SUM_ALL, res::IDC_DEV_SUM_ONLINE, res::IDC_DEV_SUM_OFFLINE,
                       res::IDC_DEV_SUM_PROBLEMS}) {
            texts << page->ItemText(id);
        }
        return texts.join(QStringLiteral(", "));
    };
    // The silent receiver leaves four of five online. The two problems are the transmitter without
    // a link and the receiver without video; the offline device is not counted among them.
    const QString expected = QStringLiteral("5 devices, 4 online, 1 offline, 2 with problems");
    // The three changes come in through separate polls, so the test waits for the whole line
    // instead of checking each count once.
    ASSERT_TRUE(WaitUntil([&] { return summary() == expected; })) << summary().toStdString();

    const struct {
        int id;
        std::set<std::string> shown;
    } cases[] = {
        {res::IDC_DEV_SUM_OFFLINE, {FormatIpv4(bed->Rx(2))}},
        {res::IDC_DEV_SUM_PROBLEMS, {FormatIpv4(bed->Tx(1)), FormatIpv4(bed->Rx(0))}},
        {res::IDC_DEV_SUM_ONLINE,
         {FormatIpv4(bed->Tx(0)), FormatIpv4(bed->Tx(1)), FormatIpv4(bed->Rx(0)),
          FormatIpv4(bed->Rx(1))}},
        {res::IDC_DEV_SUM_ALL,
         {FormatIpv4(bed->Tx(0)), FormatIpv4(bed->Tx(1)), FormatIpv4(bed->Rx(0)),
          FormatIpv4(bed->Rx(1)), FormatIpv4(bed->Rx(2))}},
    };
    for (const auto& c : cases) {
        Click(c.id);
        const auto addresses = Column(DeviceColumn::kAddress);
        // Compared as sets, because the filter decides which rows are shown and not their order.
        EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()), c.shown) << c.id;
        EXPECT_TRUE(page->ItemAs<QAbstractButton>(c.id)->isChecked()) << c.id;
    }

    // The problem cells, and no other, carry a colour and an icon.
    const struct {
        Ipv4 device;
        DeviceColumn column;
        bool marked;
    } cells[] = {{bed->Tx(1), DeviceColumn::kLink, true},
                 {bed->Tx(1), DeviceColumn::kVideoLock, false},
                 {bed->Rx(0), DeviceColumn::kVideoLock, true},
                 {bed->Rx(0), DeviceColumn::kLink, false},
                 {bed->Rx(1), DeviceColumn::kVideoLock, false}};
    // The last filter pressed above was the one for all devices, so every row can be found here.
    for (const auto& c : cells) {
        const int column = static_cast<int>(c.column);
        const QModelIndex index = page->Filter().index(RowOf(c.device), column);
        EXPECT_EQ(index.data(Qt::DecorationRole).isValid(), c.marked) << FormatIpv4(c.device);
        EXPECT_EQ(index.data(Qt::ForegroundRole).isValid(), c.marked) << FormatIpv4(c.device);
    }
}

TEST_F(DevicesPageTest, ABulkRebootRebootsTheSelectedDevicesAndNoOther) {
    // Both kinds are in the selection, and one of each kind stays out of it, so a mix-up by kind
    // would show.
    const std::vector<Ipv4> chosen = {bed->Tx(1), bed->Rx(0), bed->Rx(2)};
    Select(chosen);
    Click(res::IDC_DEV_REBOOT);
    ASSERT_TRUE(WaitUntil([&] { return !page->Busy(); }));
    for (const sim::DeviceState& d : bed->simulator().Devices()) {
        const bool isChosen = std::find(chosen.begin(), chosen.end(), d.address()) != chosen.end();
        // An exact count, so a device that is rebooted twice fails the test as surely as one that
        // is missed.
        EXPECT_EQ(d.reboots, isChosen ? 1 : 0) << FormatIpv4(d.address());
        // One event line per device acted on.
        EXPECT_EQ(EventsOf(d.address(), fleet::EventKind::kAction).size(), isChosen ? 1u : 0u);
    }
}

TEST_F(DevicesPageTest, FactoryResetNamesTheDevicesAndDoesNothingWhenRefused) {
    Select({bed->Rx(0), bed->Rx(1)});
    // Must be set before the click, as the question is put and answered while the click is being
    // handled.
    prompter.answer = false;
    Click(res::IDC_DEV_FACTORY_RESET);
    ASSERT_EQ(prompter.questions.size(), 1u);
    for (const Ipv4& ip : {bed->Rx(0), bed->Rx(1)}) {
        EXPECT_TRUE(prompter.questions[0].contains(QString::fromStdString(FormatIpv4(ip))));
        EXPECT_TRUE(prompter.questions[0].contains(QString::fromStdString(DeviceAt(ip).Name())));
    }
    EXPECT_FALSE(prompter.questions[0].contains(QString::fromStdString(FormatIpv4(bed->Rx(2)))));
    // No wait is needed after a refusal: had the action been started, the page would be busy by
    // now.
    EXPECT_FALSE(page->Busy());

    prompter.answer = true;
    // The selection is not made again, so refusing the question must have left it as it was.
    Click(res::IDC_DEV_FACTORY_RESET);
    ASSERT_TRUE(WaitUntil([&] { return !page->Busy(); }));
    for (const sim::DeviceState& d : bed->simulator().Devices()) {
        const bool isChosen = d.address() == bed->Rx(0) || d.address() == bed->Rx(1);
        EXPECT_EQ(d.factoryResets, isChosen ? 1 : 0) << FormatIpv4(d.address());
    }
}

TEST_F(DevicesPageTest, SetGroupIdWritesTheSelectedDevicesAndShowsWhatTheyHold) {
    Select({bed->Rx(0), bed->Rx(2)});
    page->SetItemText(res::IDC_DEV_GROUP, QStringLiteral("7"));
    Click(res::IDC_DEV_SET_GROUP);
    ASSERT_TRUE(WaitUntil([&] { return !page->Busy(); }));
    for (const sim::DeviceState& d : bed->simulator().Devices()) {
        const bool isChosen = d.address() == bed->Rx(0) || d.address() == bed->Rx(2);
        // Only the chosen devices have a known new value. For all five, the table must agree with
        // whatever the device itself holds.
        if (isChosen) {
            EXPECT_EQ(d.groupId, 7);
        }
        EXPECT_EQ(DeviceAt(d.address()).Integer("groupId"), std::optional<int64_t>(d.groupId));
    }
    // Guards against a write that reached the receiver between the two selected ones.
    EXPECT_NE(bed->simulator().Device(bed->Rx(1))->groupId, 7);
}

TEST_F(DevicesPageTest, RenameTakesExactlyOneDeviceAndBadValuesAreRefusedBeforeSending) {
    // Two rows are selected on purpose: one name cannot be meant for both, so Rename must answer
    // with a message and start nothing.
    Select({bed->Rx(0), bed->Rx(1)});
    page->SetItemText(res::IDC_DEV_NAME, QStringLiteral("Stage left"));
    Click(res::IDC_DEV_RENAME);
    EXPECT_EQ(prompter.messages.size(), 1u);
    EXPECT_FALSE(page->Busy());

    // A group ID travels as two bytes, so 65535 is the largest that fits and 70000 has to be
    // turned down.
    page->SetItemText(res::IDC_DEV_GROUP, QStringLiteral("70000"));
    bed->simulator().ClearLog();
    Click(res::IDC_DEV_SET_GROUP);
    // The total includes the message about the rename above, so this refusal added exactly one.
    EXPECT_EQ(prompter.messages.size(), 2u);
    EXPECT_FALSE(page->Busy());

    // The name typed earlier is still in its field; only the selection is different, and now the
    // same click is accepted.
    Select({bed->Rx(1)});
    Click(res::IDC_DEV_RENAME);
    ASSERT_TRUE(WaitUntil([&] { return !page->Busy(); }));
    const auto name = bed->simulator().Device(bed->Rx(1))->name;
    EXPECT_EQ(DecodeDeviceText(name.data(), name.size()), "Stage left");
    EXPECT_EQ(DeviceAt(bed->Rx(1)).Name(), "Stage left");
}

TEST_F(DevicesPageTest, DoubleClickOpensTheDeviceOfTheRow) {
    const int row = RowOf(bed->Rx(2));
    const QModelIndex index = page->Filter().index(row, 1);
    QTableView* table = page->Table();
    const QRect cell = table->visualRect(index);
    // A view takes a double click on the row its first click pressed.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    // The whole list is compared, so opening the device twice, once for each click, would fail.
    EXPECT_EQ(opened, std::vector<Ipv4>{bed->Rx(2)});
}

TEST_F(DevicesPageTest, ExportAndSaveLogWriteCsvFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    prompter.savePath = dir.filePath(QStringLiteral("devices.csv"));
    Click(res::IDC_DEV_EXPORT);
    std::string text;
    ASSERT_TRUE(fleet::ReadWholeFile(prompter.savePath.toStdString(), text, nullptr));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // the header and five rows
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the header.
    EXPECT_EQ(text.rfind("Kind,Name,Address,MAC,", 0), 0u) << text;

    Select({bed->Rx(0)});
    Click(res::IDC_DEV_REBOOT);
    ASSERT_TRUE(WaitUntil([&] { return !page->Busy(); }));
    prompter.savePath = dir.filePath(QStringLiteral("log.csv"));
    Click(res::IDC_DEV_SAVE_LOG);
    ASSERT_TRUE(fleet::ReadWholeFile(prompter.savePath.toStdString(), text, nullptr));
    // One line for each event plus the header. The cast matches the signed type that std::count
    // returns.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              static_cast<long>(page->Log().Events().size()) + 1);
    EXPECT_NE(text.find(FormatIpv4(bed->Rx(0)) + ",", 0), std::string::npos);
    EXPECT_NE(text.find("action,reboot: "), std::string::npos) << text;
}

// Names a spreadsheet would run as formulas are exported with a leading ', and the export
// has list --csv's columns.
TEST_F(DevicesPageTest, ExportGuardsFormulas) {
    // Renames the device inside the simulator, without the page knowing. The array is zeroed first
    // so that no tail of a longer old name remains, and `name` must fit into it because the copy
    // has no bound of its own.
    const auto rename = [&](const Ipv4& ip, const std::string& name) {
        bed->simulator().WithDevice(ip, [&](sim::DeviceState& d) {
            d.name.fill(0);
            std::copy(name.begin(), name.end(), d.name.begin());
        });
    };
    rename(bed->Rx(0), "=1+2*3");
    rename(bed->Rx(1), "=HYPERLINK(\"x\")");
    // The export writes what the page holds, so the new names have to be scanned in first.
    Scan();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    prompter.savePath = dir.filePath(QStringLiteral("devices.csv"));
    Click(res::IDC_DEV_EXPORT);
    std::string text;
    ASSERT_TRUE(fleet::ReadWholeFile(prompter.savePath.toStdString(), text, nullptr));
    // This name holds no comma or quote, so the field gets only the apostrophe and stays unquoted.
    EXPECT_NE(text.find(",'=1+2*3," + FormatIpv4(bed->Rx(0)) + ","), std::string::npos) << text;
    // The apostrophe goes in first; then the quotes in the name force the field into quotes and
    // are doubled, so =HYPERLINK("x") becomes "'=HYPERLINK(""x"")".
    EXPECT_NE(text.find(",\"'=HYPERLINK(\"\"x\"\")\"," + FormatIpv4(bed->Rx(1)) + ","),
              std::string::npos)
        << text;
    // Cuts the first line at its CR LF, so the comparison covers the column titles, their order
    // and the line ending.
    EXPECT_EQ(text.substr(0, text.find("\r\n")),
              "Kind,Name,Address,MAC,DHCP,Group ID,Firmware,Follows,Link,Video lock,HDCP,"
              "Last seen,Problem");
}

// Keys a page lives by: Ctrl+F, F5, Enter and Delete.
TEST_F(DevicesPageTest, KeysFindScanAndOpenAndDeleteDoesNothing) {
    page->activateWindow();
    // hasFocus() is true only in the active window, so the focus check below needs the window
    // active and not merely visible.
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    QTableView* table = page->Table();
    auto* filter = page->ItemAs<QLineEdit>(res::IDC_DEV_FILTER);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(filter->hasFocus());

    // Enter opens the current row; Delete on a selection changes nothing anywhere.
    table->setFocus();
    table->setCurrentIndex(page->Filter().index(RowOf(bed->Rx(1)), 0));
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_EQ(opened, std::vector<Ipv4>{bed->Rx(1)});
    Select({bed->Tx(0), bed->Rx(0)});
    // Drops what was logged so far, so that the entries read below come from after the key press.
    bed->simulator().ClearLog();
    QTest::keyClick(table, Qt::Key_Delete);
    // There is no event to wait for when nothing should happen, so the page gets a moment in which
    // wrongly started work would show up.
    Pump(std::chrono::milliseconds(200));
    EXPECT_EQ(page->Model().rowCount(), 5);
    EXPECT_FALSE(page->Busy());
    EXPECT_TRUE(prompter.questions.empty());
    const std::set<int> writes = {1, 3, 5, 7, 9, 29, 35, 240};  // of both kinds
    for (const sim::LogEntry& e : bed->simulator().Log()) {
        // Status polls go on in the meantime and may be logged, so the log need not be empty; it
        // must only hold no TCP command from the set of writes.
        EXPECT_TRUE(e.proto != "tcp" || writes.count(e.code) == 0) << e.code;
    }
    for (const sim::DeviceState& d : bed->simulator().Devices()) {
        EXPECT_EQ(d.reboots + d.factoryResets, 0);
    }

    // F5 scans afresh.
    page->Model().Reset({});
    QTest::keyClick(table, Qt::Key_F5);
    // The key press is handled before keyClick returns, so the scan must already be under way.
    EXPECT_TRUE(page->Busy());
    ASSERT_TRUE(WaitUntil([&] { return !page->Busy(); }));
    EXPECT_EQ(page->Model().rowCount(), 5);
}

// Every action has its own mnemonic, and Alt with its letter presses it.
TEST_F(DevicesPageTest, EveryActionButtonHasItsOwnMnemonic) {
    std::set<QChar> letters;
    for (int id : {res::IDC_DEV_SCAN, res::IDC_DEV_REBOOT, res::IDC_DEV_FACTORY_RESET,
                   res::IDC_DEV_SET_GROUP, res::IDC_DEV_RENAME, res::IDC_DEV_EXPORT,
                   res::IDC_DEV_ROUTING, res::IDC_DEV_UPGRADE, res::IDC_DEV_SAVE_SITE,
                   res::IDC_DEV_APPLY_SITE, res::IDC_DEV_SAVE_LOG}) {
        const QString text = page->ItemText(id);
        const auto amp = text.indexOf(QLatin1Char('&'));
        ASSERT_GE(amp, 0) << text.toStdString();
        // An ampersand at the very end would have no letter after it to act as the mnemonic.
        ASSERT_LT(amp + 1, text.size());
        // insert() reports false for a letter already taken. Lower case makes "R" and "r" count as
        // the same key, as they do with Alt.
        EXPECT_TRUE(letters.insert(text[amp + 1].toLower()).second) << text.toStdString();
    }
    page->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    // With nothing selected, the reboot button answers with a message, which proves the press
    // without rebooting a device.
    page->Table()->clearSelection();
    // Reboot, with nothing selected.
    QTest::keyClick(page->Table(), Qt::Key_R, Qt::AltModifier);
    ASSERT_TRUE(WaitUntil([&] { return !prompter.messages.empty(); }));  // an animated click
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0], QStringLiteral("Select the devices to reboot first."));
}

// The cells of `table` whose text is cut short, as "row,column".
std::vector<std::string> CutCells(QTableView* table, bool lastColumnToo = false) {
    std::vector<std::string> cut;
    // The tips for cut cells come from this delegate, so a table without it fails here even when
    // no cell is cut.
    EXPECT_NE(dynamic_cast<ui::CellTips*>(table->itemDelegate()), nullptr);
    // The last column is left out unless the caller asks for it, so a long text there does not
    // count as cut.
    const int columns = table->model()->columnCount() - (lastColumnToo ? 0 : 1);
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        for (int column = 0; column < columns; ++column) {
            if (ui::CellTips::IsCut(table, table->model()->index(row, column))) {
                cut.push_back(std::to_string(row) + "," + std::to_string(column));
            }
        }
    }
    return cut;
}

// The tool tip a hover over `index` shows; empty when none.
QString TipOf(QTableView* table, const QModelIndex& index) {
    // Clears a tip left from an earlier call, which would otherwise be taken for this one's.
    QToolTip::hideText();
    const QPoint at = table->visualRect(index).center();
    QHelpEvent help(QEvent::ToolTip, at, table->viewport()->mapToGlobal(at));
    // sendEvent delivers before it returns, so the tip can be read on the next line without
    // waiting for a real hover.
    QCoreApplication::sendEvent(table->viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

TEST_F(DevicesPageTest, AScanFitsEveryColumnToItsContents) {
    QTableView* table = page->Table();
    // Squeezes each column to 12 pixels; the scan below has to undo it.
    for (int column = 0; column < fleet::DeviceColumnCount(); ++column) {
        table->horizontalHeader()->resizeSection(column, 12);
    }
    // Makes sure that the squeeze did cut some text, or the check after the scan would prove
    // nothing.
    ASSERT_FALSE(CutCells(table).empty());
    Scan();
    EXPECT_EQ(CutCells(table), std::vector<std::string>{});
}

TEST_F(DevicesPageTest, ACutCellShowsItsWholeTextAsPlainTextTipAndOneThatFitsNone) {
    // Has tags and an ampersand, both of which would look different if the tip took the name for
    // markup.
    const std::string marked = "<b>Hall</b> Rx & more";
    bed->simulator().WithDevice(bed->Rx(0), [&](sim::DeviceState& d) {
        d.name.fill(0);
        std::copy(marked.begin(), marked.end(), d.name.begin());
    });
    Scan();
    page->show();
    QTableView* table = page->Table();
    const int name = static_cast<int>(DeviceColumn::kName);
    const QModelIndex cell = page->Filter().index(RowOf(bed->Rx(0)), name);
    EXPECT_EQ(TipOf(table, cell), QString());  // fits after the scan

    // Too narrow for the name, so the same cell must now offer a tip.
    table->horizontalHeader()->resizeSection(name, 20);
    const QString tip = TipOf(table, cell);
    // QToolTip guesses whether a text is rich text. Converting it first turns < into &lt;, so the
    // tags of the name appear as typed, and WhiteSpacePre keeps its spaces as they are.
    EXPECT_EQ(tip, Qt::convertFromPlainText(QString::fromStdString(marked), Qt::WhiteSpacePre));
    EXPECT_FALSE(tip.contains(QStringLiteral("<b>"))) << tip.toStdString();
}

TEST_F(DevicesPageTest, TheEventLogShowsLocalTimeToTheSecondAndFitsTimeAndDevice) {
    Select({bed->Rx(0), bed->Rx(1)});
    Click(res::IDC_DEV_REBOOT);
    ASSERT_TRUE(WaitUntil([&] { return !page->Busy(); }));
    ASSERT_FALSE(page->Log().Events().empty());
    // The event table's last column is not part of this check.
    EXPECT_EQ(CutCells(page->EventTable()), std::vector<std::string>{});

    const auto& first = page->Log().Events().front();
    // The cast drops the fraction of a second, as the shown text does.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(first.time.time_since_epoch()).count();
    const QString expected = QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime)
                                 .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_EQ(page->Log().index(0, 0).data().toString(), expected);
}

// The grid of the scanned site: receivers by transmitters, a mark where one follows.
class RoutingGridTest : public DevicesPageTest {
protected:
    void SetUp() override {
        DevicesPageTest::SetUp();
        // The second transmitter gets a group of its own, read by a fresh scan.
        ASSERT_TRUE(
            bed->simulator().WithDevice(bed->Tx(1), [](sim::DeviceState& d) { d.groupId = 5; }));
        // The dialog is given the page's list of devices, so the new group has to be in that list
        // before the dialog is built.
        Scan();
        dialog = std::make_unique<RoutingDialog>(
            bed->link(), bed->clock(), page->Model().Devices(),
            [this](const fleet::Event& e) { routeEvents.push_back(e); });
        dialog->Create();
        // From here on the log shows only what happens during the test itself.
        bed->simulator().ClearLog();
    }
    void TearDown() override {
        // The dialog uses the bed's link, so it has to go before the base class releases the bed.
        dialog.reset();
        DevicesPageTest::TearDown();
    }

    // Finds the column by address, so tests do not depend on the order in which the grid lists
    // transmitters; -1 when it has none at that address.
    int ColumnOf(const Ipv4& tx) const {
        for (int c = 0; c < dialog->Grid().TransmitterCount(); ++c) {
            if (dialog->Grid().Transmitter(c).address == tx) {
                return c;
            }
        }
        return -1;
    }
    int RowOfReceiver(const Ipv4& rx) const {
        for (int r = 0; r < dialog->Grid().rowCount(); ++r) {
            if (dialog->Grid().Receiver(r).address == rx) {
                return r;
            }
        }
        return -1;
    }
    // `rx` must be in the grid, since a row of -1 would give an invalid index and an empty text
    // that looks like an unmarked cell.
    QString Cell(const Ipv4& rx, int column) const {
        return dialog->Grid().index(RowOfReceiver(rx), column).data().toString();
    }

    std::unique_ptr<RoutingDialog> dialog;
    std::vector<fleet::Event> routeEvents;
};

TEST_F(RoutingGridTest, ShowsWhoFollowsWhomWithGroupIds) {
    ASSERT_EQ(dialog->Grid().rowCount(), 3);
    ASSERT_EQ(dialog->Grid().TransmitterCount(), 2);
    // A receiver follows the transmitter of its group, if there is one.
    const auto groupOf = [&](const Ipv4& ip) { return bed->simulator().Device(ip)->groupId; };
    int marks = 0;
    for (const Ipv4& rx : {bed->Rx(0), bed->Rx(1), bed->Rx(2)}) {
        for (const Ipv4& tx : {bed->Tx(0), bed->Tx(1)}) {
            // The expected mark is worked out from the group IDs the simulator holds, not from
            // what the page read.
            const bool follows = groupOf(rx) == groupOf(tx);
            marks += follows ? 1 : 0;
            EXPECT_EQ(Cell(rx, ColumnOf(tx)), follows ? RoutingGridModel::kFollows : QString())
                << FormatIpv4(rx) << " " << FormatIpv4(tx);
        }
        // The transmitters take columns 0 and 1; column 2 is the one for a transmitter that is not
        // in the list.
        EXPECT_EQ(Cell(rx, 2), QString());  // no unknown transmitter
    }
    // If no receiver shared a group with a transmitter, the loop would only have compared empty
    // cells.
    EXPECT_GT(marks, 0);
    EXPECT_TRUE(dialog->Grid()
                    .headerData(ColumnOf(bed->Tx(1)), Qt::Horizontal)
                    .toString()
                    .endsWith(QStringLiteral("(group 5)")));
}

TEST_F(RoutingGridTest, AClickRoutesThatReceiverOnlyWithTheTransmittersGroupAndConfirms) {
    const QModelIndex cell = dialog->Grid().index(RowOfReceiver(bed->Rx(1)), ColumnOf(bed->Tx(1)));
    QTableView* table = dialog->Table();
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(cell).center());
    // Running() counts the routes still in progress, and the click was delivered before this wait
    // began, so zero means this route has ended.
    ASSERT_TRUE(WaitUntil([&] { return dialog->Running() == 0; }));
    EXPECT_EQ(cell.data().toString(), QStringLiteral("confirmed"));
    std::vector<std::pair<Ipv4, std::vector<uint8_t>>> writes;
    for (const sim::LogEntry& e : bed->simulator().Log()) {
        // Picks out the group ID writes; polls and the read that confirms the route may be logged
        // as well.
        if (e.proto == "tcp" && e.code == 5) {
            writes.emplace_back(e.device, e.payload);
        }
    }
    // SetUp gave this transmitter group 5, sent as two bytes with the high one first: {0, 5}.
    // Comparing the whole list also rules out a second write or one to another receiver.
    const std::vector<std::pair<Ipv4, std::vector<uint8_t>>> expected = {{bed->Rx(1), {0, 5}}};
    EXPECT_EQ(writes, expected);
    // A receiver that was not clicked keeps the mark it had.
    EXPECT_EQ(Cell(bed->Rx(0), ColumnOf(bed->Tx(0))), RoutingGridModel::kFollows);
    ASSERT_EQ(routeEvents.size(), 1u);
    EXPECT_EQ(routeEvents[0].detail, "route: confirmed");
}

// The grid is a window that grows; each axis filters by name or group ID, and a
// transmitter's header reads its name whole with its group on a line of its own.
TEST_F(RoutingGridTest, TheGridGrowsAndEachAxisFiltersByNameOrGroup) {
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    // Equal limits would mean a dialog of fixed size.
    EXPECT_LT(dialog->minimumWidth(), dialog->maximumWidth());
    dialog->resize(1200, 900);
    // Lets the layout react to the new size before the table is measured.
    QCoreApplication::processEvents();
    QTableView* table = dialog->Table();
    EXPECT_GT(table->width(), 1100);
    EXPECT_GT(table->height(), 750);

    const QString tx1 = dialog->Grid().headerData(ColumnOf(bed->Tx(1)), Qt::Horizontal).toString();
    EXPECT_EQ(tx1,
              QString::fromStdString(DeviceAt(bed->Tx(1)).Name()) + QStringLiteral("\n(group 5)"));
    const QHeaderView* columns = table->horizontalHeader();
    // Only the first line of the header, the name, is measured; the group stands on the line below
    // and needs no width beside it.
    EXPECT_GE(columns->sectionSize(ColumnOf(bed->Tx(1))),
              columns->fontMetrics().horizontalAdvance(tx1.section(QLatin1Char('\n'), 0, 0)));

    const QString rx1 = QString::fromStdString(DeviceAt(bed->Rx(1)).Name());
    const int group1 = static_cast<int>(*DeviceAt(bed->Tx(0)).Integer("groupId"));
    // Each field narrows its own axis only: "5" leaves one transmitter and all three receivers,
    // and a receiver filter without a match leaves the columns alone. The last case clears both
    // fields and must show everything again.
    const struct {
        QString receivers;
        QString transmitters;
        std::set<int> rows;     // receivers shown
        std::set<int> columns;  // transmitters shown
    } cases[] = {
        {QString(), QStringLiteral("5"), {0, 1, 2}, {ColumnOf(bed->Tx(1))}},
        {rx1.toLower(), QString(), {RowOfReceiver(bed->Rx(1))}, {0, 1}},
        {QStringLiteral("no such"), QString::number(group1), {}, {ColumnOf(bed->Tx(0))}},
        {QString(), QStringLiteral("no such"), {0, 1, 2}, {}},
        {QString(), QString(), {0, 1, 2}, {0, 1}},
    };
    for (const auto& c : cases) {
        dialog->SetItemText(res::IDC_ROUTE_RX_FILTER, c.receivers);
        dialog->SetItemText(res::IDC_ROUTE_TX_FILTER, c.transmitters);
        std::set<int> rows;
        std::set<int> columns;
        for (int r = 0; r < dialog->Grid().rowCount(); ++r) {
            // Filtering hides rows of the table and leaves the grid model whole, so row and column
            // numbers stay valid throughout.
            if (!table->isRowHidden(r)) {
                rows.insert(r);
            }
        }
        for (int col = 0; col < dialog->Grid().TransmitterCount(); ++col) {
            if (!table->isColumnHidden(col)) {
                columns.insert(col);
            }
        }
        EXPECT_EQ(rows, c.rows) << c.receivers.toStdString();
        EXPECT_EQ(columns, c.columns) << c.transmitters.toStdString();
        // The column after the last transmitter stays visible even when the filter matches no
        // transmitter.
        EXPECT_FALSE(table->isColumnHidden(dialog->Grid().TransmitterCount()));  // "Other"
    }
}

TEST_F(RoutingGridTest, AReceiverFollowingAnUnknownAddressIsShownAsSuch) {
    fleet::InventoryDevice rx = page->Model().Devices().back();
    // The list's last entry is used as the receiver, which this makes sure of.
    ASSERT_EQ(rx.kind, SetupKind::kRx);
    rx.status.read = true;
    rx.status.txIp = Ipv4{10, 9, 9, 9};
    // The grid gets no transmitter at all, so column 0 is already the column for unknown ones.
    RoutingGridModel grid({rx});
    EXPECT_EQ(grid.index(0, 0).data().toString(), QStringLiteral("unknown transmitter 10.9.9.9"));
}

// A site file saved from the page, then two settings changed by hand: the plan dialog lists
// exactly those two, and Apply writes them back.
TEST_F(DevicesPageTest, ThePlanDialogShowsExactlyTheDifferencesOfASiteFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    prompter.savePath = dir.filePath(QStringLiteral("site.json"));
    Click(res::IDC_DEV_SAVE_SITE);
    std::string problem;
    auto site = fleet::ReadSiteFile(prompter.savePath.toStdString(), &problem);
    ASSERT_TRUE(site) << problem;
    ASSERT_EQ(site->devices.size(), 5u);

    // Changed after the file was written, so the file holds the old values and the devices the new
    // ones.
    ASSERT_TRUE(
        bed->simulator().WithDevice(bed->Rx(0), [](sim::DeviceState& d) { d.groupId = 9; }));
    ASSERT_TRUE(
        bed->simulator().WithDevice(bed->Tx(1), [](sim::DeviceState& d) { d.baudRate = 9600; }));
    Scan();  // the devices as they are now

    SitePlanDialog dialog(bed->link(), bed->clock(), *site, page->Model().Devices(), {});
    dialog.Create();
    // The dialog has to read the devices before it can plan, so the lines appear some time after
    // Create().
    ASSERT_TRUE(WaitUntil([&] { return dialog.PlanShown(); }));
    std::vector<std::string> changes;
    for (const fleet::PlanLine& line : dialog.PlanLines()) {
        changes.push_back(line.what);
        EXPECT_TRUE(line.devicePlan.has_value()) << line.what;
    }
    // Each line runs from the value the device holds to the one in the file: the group was set to
    // 9 by hand and the file says 1. The lines are sorted first, since their order is not what is
    // tested.
    const std::vector<std::string> expected = {"groupId: 9 -> 1", "uartBaudrate: 9600 -> 115200"};
    std::sort(changes.begin(), changes.end());
    EXPECT_EQ(changes, expected);
    ASSERT_EQ(dialog.Lines().rowCount(), 2);

    bed->simulator().ClearLog();
    dialog.ItemAs<QAbstractButton>(res::IDC_PLAN_APPLY)->click();
    ASSERT_TRUE(WaitUntil([&] { return !dialog.Running(); }));
    ASSERT_EQ(dialog.Results().size(), 2u);
    for (const auto& result : dialog.Results()) {
        EXPECT_TRUE(result.ok) << result.detail;
    }
    // Checked on the devices themselves, so a result that merely claims success is not enough.
    EXPECT_EQ(bed->simulator().Device(bed->Rx(0))->groupId, 1);
    EXPECT_EQ(bed->simulator().Device(bed->Tx(1))->baudRate, 115200u);
    for (int row = 0; row < 2; ++row) {
        EXPECT_TRUE(dialog.Lines().item(row, 2)->text().startsWith(QStringLiteral("done")));
    }
}

// The table shows the page's last scan; the dialog reads the devices again before it plans, so
// a change made since is in the plan, and Save Plan writes the plan shown for kora-ctl apply.
TEST_F(DevicesPageTest, ThePlanDialogPlansFromFreshReadsAndSavesThatPlan) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    prompter.savePath = dir.filePath(QStringLiteral("site.json"));
    Click(res::IDC_DEV_SAVE_SITE);
    std::string problem;
    auto site = fleet::ReadSiteFile(prompter.savePath.toStdString(), &problem);
    ASSERT_TRUE(site) << problem;
    // Changed after the page's scan: only a fresh read sees it.
    ASSERT_TRUE(
        bed->simulator().WithDevice(bed->Rx(0), [](sim::DeviceState& d) { d.groupId = 9; }));

    // The list passed in still has the old group ID, so a plan made from it alone would be empty.
    SitePlanDialog dialog(bed->link(), bed->clock(), *site, page->Model().Devices(), {});
    dialog.Create();
    ASSERT_TRUE(WaitUntil([&] { return dialog.PlanShown(); }));
    ASSERT_EQ(dialog.PlanLines().size(), 1u);
    EXPECT_EQ(dialog.PlanLines()[0].what, "groupId: 9 -> 1");
    EXPECT_TRUE(dialog.ItemAs<QAbstractButton>(res::IDC_PLAN_APPLY)->isEnabled());

    prompter.savePath = dir.filePath(QStringLiteral("plan.json"));
    dialog.ItemAs<QAbstractButton>(res::IDC_PLAN_SAVE)->click();
    const auto saved = fleet::ReadPlanFile(prompter.savePath.toStdString(), &problem);
    ASSERT_TRUE(saved) << problem;
    // Counts only devices with something to change; the plan may list the others too, which the
    // loop below passes over.
    ASSERT_EQ(saved->Changing(), 1u);
    for (const fleet::PlannedDevice& device : saved->devices) {
        if (!device.Changes()) {
            continue;
        }
        EXPECT_EQ(device.address, bed->Rx(0));
        ASSERT_EQ(device.rows.size(), 1u);
        EXPECT_EQ(device.rows[0].setting->key, std::string("groupId"));
    }
}

// Apply applies the plan shown and nothing else: a value put back by hand while the operator
// reads the plan, or another unit at a planned device's address, refuses it whole, and no
// device is written.
TEST_F(DevicesPageTest, ThePlanDialogRefusesAPlanTheDevicesNoLongerMatch) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    prompter.savePath = dir.filePath(QStringLiteral("site.json"));
    Click(res::IDC_DEV_SAVE_SITE);
    std::string problem;
    auto site = fleet::ReadSiteFile(prompter.savePath.toStdString(), &problem);
    ASSERT_TRUE(site) << problem;
    sim::Simulator& simulator = bed->simulator();
    ASSERT_TRUE(simulator.WithDevice(bed->Rx(0), [](sim::DeviceState& d) { d.groupId = 9; }));
    ASSERT_TRUE(simulator.WithDevice(bed->Tx(1), [](sim::DeviceState& d) { d.baudRate = 9600; }));

    SitePlanDialog dialog(bed->link(), bed->clock(), *site, page->Model().Devices(), {});
    dialog.Create();
    ASSERT_TRUE(WaitUntil([&] { return dialog.PlanShown(); }));
    ASSERT_EQ(dialog.Lines().rowCount(), 2);
    // Kept from before the swap, because the refusal has to name the unit the plan was made for.
    const MacAddress planned = simulator.Device(bed->Tx(1))->mac;
    // The device now holds the very value the plan would write. It still differs from the 9 the
    // plan was made from, and that alone must be enough to refuse.
    ASSERT_TRUE(simulator.WithDevice(bed->Rx(0), [](sim::DeviceState& d) { d.groupId = 1; }));
    // Another MAC at the same address stands for a different unit put in the planned one's place.
    ASSERT_TRUE(simulator.WithDevice(
        bed->Tx(1), [](sim::DeviceState& d) { d.mac = {0x02, 0x00, 0x5E, 0x00, 0x00, 0x03}; }));
    simulator.ClearLog();
    dialog.ItemAs<QAbstractButton>(res::IDC_PLAN_APPLY)->click();
    ASSERT_TRUE(WaitUntil([&] { return !dialog.Running(); }));

    // No results at all: the plan is refused before its first device, not halfway through.
    EXPECT_TRUE(dialog.Results().empty());
    std::string refused;
    for (const auto& reason : dialog.Refused()) {
        refused += reason + "\n";
    }
    EXPECT_NE(refused.find("groupId was 9, now 1"), std::string::npos) << refused;
    EXPECT_NE(refused.find(FormatMac(planned)), std::string::npos) << refused;
    const std::set<int> writes = {1, 3, 5, 7, 9, 29, 35, 240};  // of both kinds
    for (const auto& e : simulator.Log()) {
        EXPECT_TRUE(e.proto != "tcp" || writes.count(e.code) == 0)
            << FormatIpv4(e.device) << " got " << e.code;
    }
    // The planned change to 115200 was not written, although the baud rate itself still matched
    // the plan.
    EXPECT_EQ(simulator.Device(bed->Tx(1))->baudRate, 9600u);
}

// An image that names its version the way the simulated devices read it.
std::vector<uint8_t> FirmwareImage(size_t size) {
    std::vector<uint8_t> image(size);
    // These 22 bytes open the image, so `size` must be at least that for the version to be whole.
    const std::string head = "KORA-VERSION=FW 3.0.0\n";
    for (size_t i = 0; i < size; ++i) {
        // Past the head the bytes follow a pattern cut to eight bits: index 22 gives 154, and
        // index 37 gives 259, stored as 3. A piece written to the wrong place would therefore
        // usually differ.
        image[i] = i < head.size() ? static_cast<uint8_t>(head[i]) : static_cast<uint8_t>(i * 7);
    }
    return image;
}

TEST_F(DevicesPageTest, AnUpgradeOfFourReceiversWithOneRejectingAPieceShowsItsReason) {
    // A fourth receiver joins the three of the scan.
    page.reset();
    // The page went first because it uses this bed's link; the larger bed is then built in its
    // place.
    bed.reset();
    LoopbackOptions options;
    options.txCount = 1;
    options.rxCount = 4;
    bed = std::make_unique<LoopbackBed>(options);
    ASSERT_TRUE(bed->Ready()) << bed->Error();
    const Ipv4 failing = bed->Rx(2);
    ASSERT_TRUE(bed->simulator().SetFault(failing, "reject-piece=2:242"));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("rx.bin")).toStdString();
    // The image must be long enough to reach the piece that the fault set above rejects.
    const std::vector<uint8_t> image = FirmwareImage(3 * 8192);
    ASSERT_TRUE(fleet::WriteWholeFile(path, std::string(image.begin(), image.end()), nullptr));

    // Built by hand, as there is no page any more to scan them; the dialog is given only the kind
    // and the address.
    std::vector<fleet::InventoryDevice> receivers;
    for (size_t i = 0; i < 4; ++i) {
        fleet::InventoryDevice rx;
        rx.kind = SetupKind::kRx;
        rx.address = bed->Rx(i);
        receivers.push_back(rx);
    }
    // A transmitter in the selection does not take receiver firmware.
    fleet::InventoryDevice tx;
    tx.kind = SetupKind::kTx;
    tx.address = bed->Tx(0);
    receivers.push_back(tx);

    std::vector<fleet::Event> events;
    RolloutDialog dialog(bed->link(), bed->clock(), receivers,
                         [&](const fleet::Event& e) { events.push_back(e); });
    dialog.Create();
    // Five devices were passed in, and the transmitter must have been dropped.
    ASSERT_EQ(dialog.Rows().rowCount(), 4);
    dialog.SetItemTextUtf8(res::IDC_RO_FILE, path);
    // All four may run at once, so the rejected one must not stop the three beside it.
    dialog.SetItemText(res::IDC_RO_PARALLEL, QStringLiteral("4"));
    dialog.ItemAs<QAbstractButton>(res::IDC_RO_START)->click();
    EXPECT_TRUE(dialog.Running());
    ASSERT_TRUE(WaitUntil([&] { return !dialog.Running(); }));

    int done = 0;
    for (size_t row = 0; row < 4; ++row) {
        const auto& result = dialog.Rows().Result(row);
        ASSERT_TRUE(result.has_value()) << row;
        const QString shown = dialog.Rows().index(static_cast<int>(row), 2).data().toString();
        // The failing receiver is found by its address, so the order of rows in the dialog does
        // not matter.
        if (dialog.Rows().Devices()[row].address == failing) {
            EXPECT_EQ(result->result, fleet::DeviceResult::kFailed);
            EXPECT_EQ(shown, QStringLiteral("failed"));
            // Column 3 holds the reason. Its wording is left open; it just must not be blank for a
            // failed device.
            EXPECT_FALSE(dialog.Rows().index(static_cast<int>(row), 3).data().toString().isEmpty());
        } else {
            EXPECT_EQ(result->result, fleet::DeviceResult::kDone) << result->reason;
            EXPECT_EQ(shown, QStringLiteral("done"));
            ++done;
        }
    }
    EXPECT_EQ(done, 3);
    EXPECT_EQ(dialog.Upgraded().size(), 3u);
    // The failed receiver gets an event too, so there are four, one more than the devices
    // upgraded.
    EXPECT_EQ(events.size(), 4u);
    // Compares the first 22 characters only, which end inside the third count, so the rest of the
    // line is free to change.
    EXPECT_EQ(dialog.ItemText(res::IDC_RO_STATUS).left(22),
              QStringLiteral("3 done, 1 failed, 0 ca"));
    EXPECT_EQ(bed->simulator().Device(bed->Tx(0))->reboots, 0);
}

// The time column is the operator's local time, to the second, whatever the zone.
TEST(EventLogModelTest, TimesAreLocalToTheSecond) {
    // Saved to be put back at the end, since the zone applies to the whole process and later tests
    // would inherit it.
    const QByteArray zone = qgetenv("TZ");
    fleet::Event event;
    // 2026-12-16T17:04:05.678Z
    event.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797440645678));
    // In a TZ string the sign counts hours west of UTC: "XST-3" is three hours ahead, turning
    // 17:04 into 20:04, and "YST8" is eight behind, giving 09:04. The 678 milliseconds are
    // dropped, not rounded up.
    const struct {
        const char* zone;
        const char* shown;
    } cases[] = {{"UTC0", "2026-12-16 17:04:05"},
                 {"XST-3", "2026-12-16 20:04:05"},
                 {"YST8", "2026-12-16 09:04:05"}};
    for (const auto& c : cases) {
        qputenv("TZ", c.zone);
        // Makes the C library take up the changed variable before the time is formatted.
        tzset();
        EventLogModel log;
        log.Append({event});
        EXPECT_EQ(log.index(0, 0).data().toString().toStdString(), c.shown) << c.zone;
    }
    // A null value means that TZ was not set at all, which is not the same as set but empty, so it
    // is removed again.
    if (zone.isNull()) {
        qunsetenv("TZ");
    } else {
        qputenv("TZ", zone);
    }
    tzset();
}

// The log keeps the newest 10,000 events, newest last.
TEST(EventLogModelTest, KeepsTheLastTenThousandNewestLast) {
    EventLogModel log;
    // Five more than the log keeps. Each detail is the event's own index, so the survivors can be
    // told apart.
    std::vector<fleet::Event> events(EventLogModel::kMaxEvents + 5);
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].detail = std::to_string(i);
    }
    // Appends in two unequal parts, so the five to be dropped come from both: events 0 to 2 from
    // the first, 3 and 4 from the second. The second part alone is already over the limit.
    log.Append({events.begin(), events.begin() + 3});
    log.Append({events.begin() + 3, events.end()});
    ASSERT_EQ(log.rowCount(), static_cast<int>(EventLogModel::kMaxEvents));
    // Events 0 to 4 are gone, which leaves "5" as the oldest.
    EXPECT_EQ(log.Events().front().detail, "5");
    EXPECT_EQ(log.Events().back().detail, std::to_string(events.size() - 1));
}

}  // namespace
}  // namespace kora::test
