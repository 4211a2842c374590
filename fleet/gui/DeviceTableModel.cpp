#include "fleet/gui/DeviceTableModel.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QPalette>
#include <QStyle>

namespace kora {
namespace {

// The text colour of a problem cell; an icon marks it as well, for who cannot tell colours.
const QColor kProblemColour(176, 0, 32);

bool IsProblemCell(const fleet::InventoryDevice& device, fleet::DeviceColumn column) {
    if (!device.online || !device.status.read) {
        return false;
    }
    return (column == fleet::DeviceColumn::kLink && device.status.lanStatus != 1) ||
           (column == fleet::DeviceColumn::kVideoLock && device.status.videoLockMode == 0);
}

}  // namespace

bool DeviceTableModel::HasProblem(const fleet::InventoryDevice& device) {
    return IsProblemCell(device, fleet::DeviceColumn::kLink) ||
           IsProblemCell(device, fleet::DeviceColumn::kVideoLock);
}

DeviceTableModel::Counts DeviceTableModel::Count() const {
    Counts counts;
    for (const auto& device : devices_) {
        ++counts.total;
        ++(device.online ? counts.online : counts.offline);
        counts.problems += HasProblem(device) ? 1 : 0;
    }
    return counts;
}

int DeviceTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(devices_.size());
}

int DeviceTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : fleet::kDeviceColumnCount;
}

QVariant DeviceTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) {
        return {};
    }
    const auto row = static_cast<size_t>(index.row());
    const auto column = static_cast<fleet::DeviceColumn>(index.column());
    switch (role) {
        case Qt::DisplayRole:
            return texts_[row][static_cast<size_t>(index.column())];
        case kSortRole:
            if (column == fleet::DeviceColumn::kAddress) {
                const Ipv4& a = devices_[row].address;
                return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) |
                       uint32_t{a[3]};
            }
            return texts_[row][static_cast<size_t>(index.column())];
        case Qt::ForegroundRole:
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
            return devices_[row].problem.empty()
                       ? QVariant()
                       : QVariant(QString::fromStdString(devices_[row].problem));
        default:
            return {};
    }
}

QVariant DeviceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= fleet::kDeviceColumnCount) {
        return {};
    }
    return QString::fromUtf8(fleet::DeviceColumnTitle(static_cast<fleet::DeviceColumn>(section)));
}

DeviceTableModel::RowTexts DeviceTableModel::TextsOf(const fleet::InventoryDevice& device) const {
    RowTexts texts;
    for (int c = 0; c < fleet::kDeviceColumnCount; ++c) {
        texts[static_cast<size_t>(c)] = QString::fromStdString(
            fleet::DeviceCell(device, static_cast<fleet::DeviceColumn>(c), devices_));
    }
    return texts;
}

void DeviceTableModel::Reset(std::vector<fleet::InventoryDevice> devices) {
    beginResetModel();
    devices_ = std::move(devices);
    texts_.clear();
    for (const auto& device : devices_) {
        texts_.push_back(TextsOf(device));
    }
    endResetModel();
}

void DeviceTableModel::Append(fleet::InventoryDevice device) {
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    devices_.push_back(std::move(device));
    texts_.push_back(TextsOf(devices_.back()));
    endInsertRows();
}

void DeviceTableModel::Refresh(std::vector<fleet::InventoryDevice> devices) {
    if (devices.size() != devices_.size()) {
        Reset(std::move(devices));
        return;
    }
    devices_ = std::move(devices);
    for (size_t row = 0; row < devices_.size(); ++row) {
        texts_[row] = TextsOf(devices_[row]);
    }
    if (!devices_.empty()) {
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    }
}

}  // namespace kora
