/*
 * Serves the device inventory to Qt views as a flat table with one row per device. Cell texts are
 * made ahead of time, when Reset, Append or Refresh takes in records, so painting, sorting and
 * filtering only look them up. The vectors devices_ and texts_ run in parallel by row, and each
 * row of texts follows columns_. TextsOf builds a row with the help of a SharedCells that lives
 * for one such pass, and Refresh compares new texts with old ones to announce only a bounding
 * rectangle of changes.
 */
#include "fleet/gui/DeviceTableModel.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QPalette>
#include <QStyle>

#include <algorithm>
#include <ctime>
#include <map>
#include <unordered_map>

namespace kora {
namespace {

using fleet::DeviceColumn;
using fleet::InventoryDevice;

// Whether the column is made from a device's kind, address, scan name and settings alone.
bool IsIdentity(DeviceColumn column) {
    return column == DeviceColumn::kKind || column.SettingRow() != nullptr;
}

// A status round leaves these alone, so a refresh keeps their texts.
bool SameIdentity(const InventoryDevice& a, const InventoryDevice& b) {
    return a.kind == b.kind && a.address == b.address && a.scanName == b.scanName &&
           a.settings == b.settings;
}

// Columns whose every cell is one of a few words ("tx", "on", "up", "lock", ...): the kind,
// the status words and the settings that take one of a list.
bool IsWord(DeviceColumn column) {
    if (const Setting* setting = column.SettingRow()) {
        return setting->list != nullptr;
    }
    return column == DeviceColumn::kKind || column == DeviceColumn::kLink ||
           column == DeviceColumn::kVideoLock || column == DeviceColumn::kHdcp;
}

uint32_t AddressKey(const Ipv4& a) {
    const uint32_t high = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16);
    return high | (uint32_t{a[2]} << 8) | uint32_t{a[3]};
}

// The text colour of a problem cell; an icon marks it as well, for who cannot tell colours.
const QColor kProblemColour(176, 0, 32);

// An offline device, or one whose status was not read, has no problem cell, because its status
// fields then say nothing about the present.
bool IsProblemCell(const fleet::InventoryDevice& device, fleet::DeviceColumn column) {
    if (!device.online || !device.status.read) {
        return false;
    }
    return (column == fleet::DeviceColumn::kLink && device.status.lanStatus != 1) ||
           (column == fleet::DeviceColumn::kVideoLock && device.status.videoLockMode == 0);
}

}  // namespace

// The cells that many rows share, made once per pass over the rows: a Follows text per
// followed address, a Last seen text per second (a status round reads most devices within the
// same few seconds). Transmitters are found by address in an index made at the first need.
class DeviceTableModel::SharedCells {
public:
    // Keeps a reference to the vector, and the index holds pointers into it, so the vector must
    // stay alive and unchanged while cells are being made.
    explicit SharedCells(const std::vector<InventoryDevice>& all) : all_(all) {}

    // Empty unless the device is a receiver that follows an address. The text depends on that
    // address alone, so the transmitter is looked up once and every later receiver on the same
    // address gets the stored text.
    QString Follows(const InventoryDevice& device) {
        const auto followed = device.FollowedTransmitter();
        if (!followed || device.kind != SetupKind::kRx) {
            return {};
        }
        auto [it, added] = follows_.try_emplace(AddressKey(*followed));
        if (added) {
            it->second =
                QString::fromStdString(fleet::FollowedText(*followed, TransmitterAt(*followed)));
        }
        return it->second;
    }

    QString LastSeen(const InventoryDevice& device) {
        std::optional<std::time_t> second;
        if (device.lastSeen) {
            second = std::chrono::system_clock::to_time_t(*device.lastSeen);
        }
        // The online flag is part of the key, so an online and an offline device seen in the same
        // second do not share a text. A device without a time has its own key, the empty optional.
        auto [it, added] = seen_.try_emplace({second, device.online});
        if (added) {
            it->second =
                QString::fromStdString(fleet::DeviceCell(device, DeviceColumn::kLastSeen, all_));
        }
        return it->second;
    }

    // One of the few words a column like Link or Kind shows.
    QString Word(const std::string& text) {
        // Copies of a QString share one buffer, so a word repeated over many rows is converted and
        // stored once per pass.
        auto [it, added] = words_.try_emplace(text);
        if (added) {
            it->second = QString::fromStdString(text);
        }
        return it->second;
    }

    const std::vector<InventoryDevice>& All() const { return all_; }

private:
    // The first transmitter at `address`, as fleet::TransmitterAt finds it.
    const InventoryDevice* TransmitterAt(const Ipv4& address) {
        // The flag, not an empty index, tells whether the index was made, so an inventory without
        // transmitters is not walked again for each lookup.
        if (!indexed_) {
            for (const auto& device : all_) {
                if (device.kind == SetupKind::kTx) {
                    transmitters_.emplace_back(AddressKey(device.address), &device);
                }
            }
            // The sort must be stable: with two transmitters at one address the earlier one in the
            // inventory stays in front, and lower_bound below returns the front one.
            std::stable_sort(transmitters_.begin(), transmitters_.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            indexed_ = true;
        }
        const uint32_t key = AddressKey(address);
        const auto it =
            std::lower_bound(transmitters_.begin(), transmitters_.end(), key,
                             [](const auto& entry, uint32_t k) { return entry.first < k; });
        return it != transmitters_.end() && it->first == key ? it->second : nullptr;
    }

    const std::vector<InventoryDevice>& all_;
    bool indexed_ = false;
    std::vector<std::pair<uint32_t, const InventoryDevice*>> transmitters_;  // sorted
    std::unordered_map<uint32_t, QString> follows_;
    std::map<std::string, QString, std::less<>> words_;
    // An ordered map, since the standard library has no hash for a pair.
    std::map<std::pair<std::optional<std::time_t>, bool>, QString> seen_;
};

DeviceTableModel::DeviceTableModel(QObject* parent) : QAbstractTableModel(parent) {
    TakeColumns();
}

// The position of the address column is kept beside the columns and must be taken again whenever
// they are, because data and SortsBefore compare column numbers with it.
void DeviceTableModel::TakeColumns() {
    columns_ = fleet::DeviceColumns();
    addressColumn_ = ColumnOf(DeviceColumn::kAddress);
}

int DeviceTableModel::ColumnOf(DeviceColumn column) const {
    const auto it = std::find(columns_.begin(), columns_.end(), column);
    // The -1 for a missing column equals no valid column number, so address sorting then simply
    // never applies.
    return it != columns_.end() ? static_cast<int>(it - columns_.begin()) : -1;
}

// A device with both problems still counts once, in Count as in the filter.
bool DeviceTableModel::HasProblem(const fleet::InventoryDevice& device) {
    return IsProblemCell(device, fleet::DeviceColumn::kLink) ||
           IsProblemCell(device, fleet::DeviceColumn::kVideoLock);
}

DeviceTableModel::Counts DeviceTableModel::Count() const {
    Counts counts;
    for (const auto& device : devices_) {
        ++counts.total;
        // Picks the counter to raise, so online and offline add up to the total. Problems overlap
        // with online, as only an online device can have one.
        ++(device.online ? counts.online : counts.offline);
        counts.problems += HasProblem(device) ? 1 : 0;
    }
    return counts;
}

int DeviceTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent means a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : static_cast<int>(devices_.size());
}

int DeviceTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant DeviceTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) {
        return {};
    }
    const auto row = static_cast<size_t>(index.row());
    const DeviceColumn& column = columns_[static_cast<size_t>(index.column())];
    switch (role) {
        case Qt::DisplayRole:
            return texts_[row][static_cast<size_t>(index.column())];
        case kSortRole:
            if (index.column() == addressColumn_) {
                // The number rather than the text, so that a proxy comparing sort role values gets
                // the same order as SortsBefore.
                return AddressKey(devices_[row].address);
            }
            return texts_[row][static_cast<size_t>(index.column())];
        case Qt::ForegroundRole:
            // Offline comes first and greys every cell of the row, whatever the column.
            if (!devices_[row].online) {
                return QBrush(QPalette().color(QPalette::Disabled, QPalette::Text));
            }
            if (IsProblemCell(devices_[row], column)) {
                return QBrush(kProblemColour);
            }
            return {};
        case Qt::DecorationRole:
            if (IsProblemCell(devices_[row], column)) {
                return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
            }
            return {};
        case Qt::ToolTipRole:
            // The tool tip ignores the column, so a device's problem shows over its whole row.
            return devices_[row].problem.empty()
                       ? QVariant()
                       : QVariant(QString::fromStdString(devices_[row].problem));
        default:
            return {};
    }
}

QVariant DeviceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= columnCount()) {
        return {};
    }
    return QString::fromUtf8(fleet::DeviceColumnTitle(columns_[static_cast<size_t>(section)]));
}

// Indexes without bounds checks, so both rows and the column must be valid source positions. Equal
// cells give false either way round, as a sort's less-than must.
bool DeviceTableModel::SortsBefore(int left, int right, int column,
                                   Qt::CaseSensitivity sensitivity) const {
    const auto l = static_cast<size_t>(left);
    const auto r = static_cast<size_t>(right);
    if (column == addressColumn_) {
        return AddressKey(devices_[l].address) < AddressKey(devices_[r].address);
    }
    const auto c = static_cast<size_t>(column);
    return texts_[l][c].compare(texts_[r][c], sensitivity) < 0;
}

DeviceTableModel::RowTexts DeviceTableModel::TextsOf(const InventoryDevice& device,
                                                     SharedCells& shared,
                                                     const RowTexts* sameIdentity) const {
    RowTexts texts(columns_.size());
    for (size_t c = 0; c < columns_.size(); ++c) {
        const DeviceColumn& column = columns_[c];
        QString& text = texts[c];
        // Follows and Last seen are made before the reuse test: the first also depends on the
        // transmitter's record, and the second on time and online state, so both can change while
        // this device's identity stays the same.
        if (column == DeviceColumn::kFollows) {
            text = shared.Follows(device);
        } else if (column == DeviceColumn::kLastSeen) {
            text = shared.LastSeen(device);
        } else if (sameIdentity != nullptr && IsIdentity(column)) {
            // Taken over by position, so the old row must have been made with the same columns_.
            // Refresh meets this because it leaves the columns alone.
            text = (*sameIdentity)[c];
        } else if (IsWord(column)) {
            text = shared.Word(fleet::DeviceCell(device, column, shared.All()));
        } else {
            text = QString::fromStdString(fleet::DeviceCell(device, column, shared.All()));
        }
    }
    return texts;
}

void DeviceTableModel::Reset(std::vector<InventoryDevice> devices) {
    beginResetModel();
    // Taken inside the reset, where Qt allows the number of columns to change.
    TakeColumns();
    devices_ = std::move(devices);
    texts_.clear();
    texts_.reserve(devices_.size());
    // Built on the member after the move, since it refers to the vector it is given.
    SharedCells shared(devices_);
    for (const auto& device : devices_) {
        texts_.push_back(TextsOf(device, shared, nullptr));
    }
    endResetModel();
}

void DeviceTableModel::Append(InventoryDevice device) {
    const int row = rowCount();
    // Must come before devices_ grows, as Qt requires the announcement ahead of the insertion. The
    // old row count is the new row's number.
    beginInsertRows(QModelIndex(), row, row);
    devices_.push_back(std::move(device));
    SharedCells shared(devices_);
    texts_.push_back(TextsOf(devices_.back(), shared, nullptr));
    endInsertRows();
}

void DeviceTableModel::Refresh(std::vector<InventoryDevice> devices) {
    // Rows are matched by position, so a different number of devices leaves nothing to compare and
    // the table is rebuilt.
    if (devices.size() != devices_.size()) {
        Reset(std::move(devices));
        return;
    }
    // Only what changed is announced: a proxy sorted by a column that did not change keeps
    // its order without sorting again.
    int top = rowCount();
    // Top and left start past the end and bottom and right at -1, so the first change sets all
    // four. Changes at row 2, column 5 and row 7, column 3 end as rows 2 to 7 and columns 3 to 5,
    // which also takes in unchanged cells between them.
    int bottom = -1;
    int left = columnCount();
    int right = -1;
    // Looks at the new records, so a Follows text shows its transmitter as it is after this
    // refresh.
    SharedCells shared(devices);
    for (size_t row = 0; row < devices.size(); ++row) {
        const InventoryDevice& before = devices_[row];
        const InventoryDevice& now = devices[row];
        RowTexts texts = TextsOf(now, shared, SameIdentity(before, now) ? &texts_[row] : nullptr);
        // Being online greys the whole row and the problem is every cell's tool tip.
        const bool wholeRow = before.online != now.online || before.problem != now.problem;
        bool changed = false;
        for (int c = 0; c < columnCount(); ++c) {
            if (wholeRow || texts[static_cast<size_t>(c)] != texts_[row][static_cast<size_t>(c)]) {
                left = std::min(left, c);
                right = std::max(right, c);
                changed = true;
            }
        }
        if (changed) {
            top = std::min(top, static_cast<int>(row));
            bottom = static_cast<int>(row);
            texts_[row] = std::move(texts);
        }
    }
    // Replaced only after the loop, which still reads the old records, and before the signal,
    // whose receivers may call data at once. This happens even when no cell changed, so that
    // Device returns the fresh record.
    devices_ = std::move(devices);
    if (bottom >= 0) {
        emit dataChanged(index(top, left), index(bottom, right));
    }
}

}  // namespace kora
