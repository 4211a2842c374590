// The Devices page's table model behind its sorting and filtering proxy, without the page: the
// order of every kind of column, and what a refresh changes, announces and keeps in order.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>
#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "fleet/DeviceRow.h"
#include "fleet/Inventory.h"
#include "fleet/gui/DeviceFilter.h"
#include "fleet/gui/DeviceTableModel.h"
#include "ui_test_main.h"

namespace kora::test {
namespace {

using fleet::DeviceColumn;
using fleet::InventoryDevice;

// Feeds hand-built device lists to the table model and reads the outcome back as text, either from
// the model by source row or through the proxy by shown row. Device makes one entry, Site ties
// five of them together, and the fixture loads those five before each test. The refresh tests copy
// the model's list, edit the copy and hand it to Refresh, so what they check is the step from one
// state to the next. Cell takes source rows, which sorting does not move, while Shown follows the
// proxy's order, so the two kinds of row number must not be mixed.
int Column(DeviceColumn column) {
    return static_cast<int>(column);
}

// One fixed moment for every device, so a last-seen text differs only where a test changes the
// entry.
const auto kSeen = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

InventoryDevice Device(SetupKind kind, Ipv4 address, const std::string& name, int group) {
    InventoryDevice d;
    d.kind = kind;
    d.address = address;
    d.scanName = name;
    d.settings["groupId"] = int64_t{group};
    d.settings["macAddress"] = MacAddress{0, 0x1b, 0x2c, address[1], address[2], address[3]};
    d.settings[kind == SetupKind::kTx ? "txFirmwareVersion" : "rxFirmwareVersion"] =
        std::string("2.") + std::to_string(group);
    d.status.read = true;
    d.online = true;
    d.lastSeen = kSeen;
    return d;
}

// Two transmitters and three receivers; names in mixed case, addresses whose text order is
// not their numeric order.
std::vector<InventoryDevice> Site() {
    std::vector<InventoryDevice> site = {
        Device(SetupKind::kTx, {10, 0, 0, 10}, "beta", 3),
        Device(SetupKind::kTx, {10, 0, 0, 9}, "Gamma", 12),
        Device(SetupKind::kRx, {9, 255, 0, 1}, "alpha2", 1),
        Device(SetupKind::kRx, {10, 0, 1, 1}, "Alpha", 20),
        Device(SetupKind::kRx, {10, 0, 0, 100}, "delta", 7),
    };
    // Both of these follow row 0, so one change to that transmitter must show in two other rows.
    site[2].status.txIp = site[0].address;
    site[3].status.txIp = site[0].address;
    site[4].status.txIp = {10, 9, 9, 9};  // no device there
    return site;
}

class DeviceTableTest : public ::testing::Test {
protected:
    DeviceTableTest() {
        // The proxy is attached while the model is still empty, so the five rows can reach it only
        // through what the model announces when it is reset.
        filter.setSourceModel(&model);
        model.Reset(Site());
    }

    // The texts of `column` in the proxy's order.
    std::vector<std::string> Shown(DeviceColumn column) const {
        std::vector<std::string> texts;
        for (int row = 0; row < filter.rowCount(); ++row) {
            texts.push_back(filter.index(row, Column(column)).data().toString().toStdString());
        }
        return texts;
    }

    // `row` is a row of the model, whatever the proxy sorts by.
    std::string Cell(int row, DeviceColumn column) const {
        return model.index(row, Column(column)).data().toString().toStdString();
    }

    // Declared before the proxy that points at it, so it is also destroyed after it.
    DeviceTableModel model;
    DeviceFilter filter;
};

struct SortCase {
    DeviceColumn column;
    Qt::SortOrder order;
    std::vector<std::string> expected;
};

TEST_F(DeviceTableTest, EveryColumnSortsAsItsValuesDo) {
    const SortCase cases[] = {
        // Addresses as numbers.
        {DeviceColumn::kAddress,
         Qt::AscendingOrder,
         {"9.255.0.1", "10.0.0.9", "10.0.0.10", "10.0.0.100", "10.0.1.1"}},
        {DeviceColumn::kAddress,
         Qt::DescendingOrder,
         {"10.0.1.1", "10.0.0.100", "10.0.0.10", "10.0.0.9", "9.255.0.1"}},
        // Texts in any case.
        {DeviceColumn::kName, Qt::AscendingOrder, {"Alpha", "alpha2", "beta", "delta", "Gamma"}},
        // Group IDs as their texts.
        {DeviceColumn::kGroupId, Qt::AscendingOrder, {"1", "12", "20", "3", "7"}},
        {DeviceColumn::kKind, Qt::DescendingOrder, {"tx", "tx", "rx", "rx", "rx"}},
    };
    // The cases share one proxy, so each sort replaces the one before. Only the sorted column's
    // texts are compared, which leaves the order of equal values, such as the two "tx", open.
    for (const SortCase& c : cases) {
        SCOPED_TRACE(fleet::DeviceColumnTitle(c.column));
        filter.sort(Column(c.column), c.order);
        EXPECT_EQ(Shown(c.column), c.expected);
    }
}

TEST_F(DeviceTableTest, FollowsNamesTheTransmitterAsTheLatestRefreshHasIt) {
    EXPECT_EQ(Cell(2, DeviceColumn::kFollows), "10.0.0.10 (beta)");
    EXPECT_EQ(Cell(3, DeviceColumn::kFollows), "10.0.0.10 (beta)");
    EXPECT_EQ(Cell(4, DeviceColumn::kFollows), "10.9.9.9");
    EXPECT_EQ(Cell(0, DeviceColumn::kFollows), "");

    std::vector<InventoryDevice> next = model.Devices();
    // Row 0 was scanned as "beta"; once a deviceName setting is present, that name wins. Rows 2
    // and 3 are not edited themselves, so their text must be worked out again from the
    // transmitter's row.
    next[0].settings["deviceName"] = DeviceText32{'S', 't', 'a', 'g', 'e'};
    next[4].status.txIp = next[1].address;
    model.Refresh(next);
    EXPECT_EQ(Cell(2, DeviceColumn::kFollows), "10.0.0.10 (Stage)");
    EXPECT_EQ(Cell(3, DeviceColumn::kFollows), "10.0.0.10 (Stage)");
    EXPECT_EQ(Cell(4, DeviceColumn::kFollows), "10.0.0.9 (Gamma)");
}

TEST_F(DeviceTableTest, LastSeenTellsAnOfflineDeviceFromAnOnlineOneSeenInTheSameSecond) {
    std::vector<InventoryDevice> next = model.Devices();
    // Only the online flag differs from row 0, so the prefix in the text is all that tells the two
    // apart.
    next[1].online = false;
    const auto later = kSeen + std::chrono::seconds(1);
    next[2].lastSeen = later;
    model.Refresh(next);
    const std::string seen = fleet::FormatTime(kSeen);
    EXPECT_EQ(Cell(0, DeviceColumn::kLastSeen), seen);
    EXPECT_EQ(Cell(1, DeviceColumn::kLastSeen), "offline since " + seen);
    EXPECT_EQ(Cell(2, DeviceColumn::kLastSeen), fleet::FormatTime(later));
    EXPECT_EQ(Cell(3, DeviceColumn::kLastSeen), seen);
}

// A refresh announces the cells it changed: a proxy sorted by a column that changed sorts
// again, every cell of a row that went offline is repainted grey, and a refresh with other
// devices in the same number of rows shows them.
TEST_F(DeviceTableTest, ARefreshAnnouncesWhatChangedAndTheProxyFollows) {
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // A signal carries the top left and bottom right corners of a changed block; a cell counts as
    // announced when at least one recorded block covers it, however the model splits its changes.
    const auto announced = [&](int row, DeviceColumn column) {
        for (const auto& signal : changed) {
            const auto from = signal.at(0).toModelIndex();
            const auto to = signal.at(1).toModelIndex();
            if (from.row() <= row && row <= to.row() && from.column() <= Column(column) &&
                Column(column) <= to.column()) {
                return true;
            }
        }
        return false;
    };

    filter.sort(Column(DeviceColumn::kLink), Qt::AscendingOrder);
    std::vector<InventoryDevice> next = model.Devices();
    for (auto& d : next) {
        d.status.lanStatus = 1;
    }
    // Source row 3 is "Alpha", the one device whose link is down, and "down" sorts before "up".
    next[3].status.lanStatus = 0;
    model.Refresh(next);
    EXPECT_TRUE(announced(0, DeviceColumn::kLink));
    EXPECT_TRUE(announced(4, DeviceColumn::kLink));
    // sort() is not called again after the refresh, so this order shows that the proxy sorted by
    // itself.
    EXPECT_EQ(Shown(DeviceColumn::kLink),
              (std::vector<std::string>{"down", "up", "up", "up", "up"}));
    EXPECT_EQ(Shown(DeviceColumn::kName)[0], "Alpha");

    // Signals of the first refresh would otherwise satisfy the checks on the second.
    changed.clear();
    filter.sort(Column(DeviceColumn::kName), Qt::AscendingOrder);
    // `next` still holds the link values of the last refresh, so this name and the offline flag
    // below are the only differences. "Gamma" sorted last; as "aa" it must move to the front.
    next[1].settings["deviceName"] = DeviceText32{'a', 'a'};
    next[4].online = false;
    model.Refresh(next);
    EXPECT_EQ(Shown(DeviceColumn::kName),
              (std::vector<std::string>{"aa", "Alpha", "alpha2", "beta", "delta"}));
    // Going offline changes the colour of the whole row, so columns whose text stayed the same
    // must be announced too.
    for (int c = 0; c < fleet::DeviceColumnCount(); ++c) {
        const auto column = static_cast<DeviceColumn>(c);
        EXPECT_TRUE(announced(4, column)) << fleet::DeviceColumnTitle(column);
        EXPECT_TRUE(model.index(4, c).data(Qt::ForegroundRole).isValid());
    }

    // Nothing changed: nothing announced.
    changed.clear();
    model.Refresh(next);
    EXPECT_TRUE(changed.isEmpty());

    // Site() only supplies the number of entries here: each is replaced, and the unchanged row
    // count gives the model no hint that these are other devices.
    std::vector<InventoryDevice> other = Site();
    for (size_t i = 0; i < other.size(); ++i) {
        other[i] = Device(SetupKind::kRx, {172, 16, 0, static_cast<uint8_t>(i + 1)},
                          "Room " + std::to_string(i), 40);
    }
    model.Refresh(other);
    EXPECT_EQ(Shown(DeviceColumn::kName),
              (std::vector<std::string>{"Room 0", "Room 1", "Room 2", "Room 3", "Room 4"}));
    EXPECT_EQ(Cell(2, DeviceColumn::kAddress), "172.16.0.3");
    EXPECT_EQ(Cell(2, DeviceColumn::kKind), "rx");
    EXPECT_EQ(Cell(2, DeviceColumn::kMac), FormatMac({0, 0x1b, 0x2c, 16, 0, 3}));
}

}  // namespace
}  // namespace kora::test
