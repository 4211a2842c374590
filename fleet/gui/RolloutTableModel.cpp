/*
 * Holds the rollout's rows for the table view: devices, progress, results and image sizes in four
 * lists that share one index. Reset replaces all four together and keeps them equally long, which
 * lets data and ProgressText index them without further checks. SetProgress then swaps in a
 * snapshot for all rows, while SetResult fills in one row when its device has ended.
 */
#include "fleet/gui/RolloutTableModel.h"

#include <QString>

#include "config/SetupFormat.h"

namespace kora {
namespace {

// The order here is the order on screen. kColumns is the count and must stay last.
enum Column { kDevice, kProgress, kResult, kReason, kColumns };

}  // namespace

int RolloutTableModel::rowCount(const QModelIndex& parent) const {
    // A flat table: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(devices_.size());
}

int RolloutTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QString RolloutTableModel::ProgressText(size_t row) const {
    const fleet::DeviceProgress& p = progress_[row];
    switch (p.phase) {
        case fleet::DevicePhase::kWaiting:
            return QStringLiteral("waiting");
        case fleet::DevicePhase::kReadingVersion:
            return QStringLiteral("reading version");
        case fleet::DevicePhase::kUploading: {
            const int32_t size = imageSizes_[row];
            // Multiplies in 64 bits, since 30000000 bytes times 100 is 3000000000, too much for an
            // int32_t. The division rounds down, so 1999 of 2000 bytes shows 99%. A size of 0
            // shows 0% instead of dividing by zero.
            const int percent =
                size > 0 ? static_cast<int>(int64_t{p.acceptedBytes} * 100 / size) : 0;
            return QStringLiteral("attempt %1: %2 of %3 bytes (%4%)")
                .arg(p.attempt)
                .arg(p.acceptedBytes)
                .arg(size)
                .arg(percent);
        }
        case fleet::DevicePhase::kUpgrading:
            return QStringLiteral("upgrading");
        case fleet::DevicePhase::kRetryPause:
            return QStringLiteral("retrying");
        case fleet::DevicePhase::kReturning:
            return QStringLiteral("waiting for the device to return");
        case fleet::DevicePhase::kEnded:
            return QStringLiteral("ended");
    }
    return {};
}

QVariant RolloutTableModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const auto row = static_cast<size_t>(index.row());
    const auto& result = results_[row];
    switch (index.column()) {
        case kDevice:
            return QStringLiteral("%1 (%2)").arg(
                QString::fromStdString(devices_[row].Name()),
                QString::fromStdString(FormatIpv4(devices_[row].address)));
        case kProgress:
            return ProgressText(row);
        case kResult:
            // An invalid value leaves the cell empty until the device has a result.
            return result ? QVariant(QString::fromUtf8(fleet::DeviceResultName(result->result)))
                          : QVariant();
        case kReason:
            return result ? QVariant(QString::fromStdString(result->reason)) : QVariant();
        default:
            return {};
    }
}

QVariant RolloutTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
        case kDevice:
            return QStringLiteral("Device");
        case kProgress:
            return QStringLiteral("Progress");
        case kResult:
            return QStringLiteral("Result");
        case kReason:
            return QStringLiteral("Reason");
        default:
            return {};
    }
}

void RolloutTableModel::Reset(std::vector<fleet::InventoryDevice> devices, int32_t imageSize) {
    // The sizes are built before the devices are moved away, while their count can still be read.
    std::vector<int32_t> sizes(devices.size(), imageSize);
    Reset(std::move(devices), std::move(sizes));
}

void RolloutTableModel::Reset(std::vector<fleet::InventoryDevice> devices,
                              std::vector<int32_t> imageSizes) {
    beginResetModel();
    devices_ = std::move(devices);
    progress_.assign(devices_.size(), {});
    results_.assign(devices_.size(), std::nullopt);
    imageSizes_ = std::move(imageSizes);
    // Fits the sizes to the rows: missing ones become 0 and extra ones are dropped, so
    // ProgressText can read any row's size.
    imageSizes_.resize(devices_.size(), 0);
    endResetModel();
}

void RolloutTableModel::SetProgress(const std::vector<fleet::DeviceProgress>& progress) {
    // A snapshot of another length belongs to a different set of rows and is ignored. With no rows
    // the last index below would be row -1.
    if (progress.size() != progress_.size() || progress_.empty()) {
        return;
    }
    progress_ = progress;
    emit dataChanged(index(0, kProgress), index(rowCount() - 1, kProgress));
}

void RolloutTableModel::SetResult(size_t row, const fleet::DeviceReport& report) {
    // A row past the end is ignored.
    if (row >= results_.size()) {
        return;
    }
    results_[row] = report;
    const int r = static_cast<int>(row);
    // Announces the entire row, though only the result and reason cells draw on the report.
    emit dataChanged(index(r, 0), index(r, kColumns - 1));
}

}  // namespace kora
