#pragma once

#include <QAbstractTableModel>

#include <optional>
#include <vector>

#include "fleet/Inventory.h"
#include "fleet/Rollout.h"

namespace kora {

// One row per device of a firmware rollout: the device, how its upload is going, and its
// result with the reason.
class RolloutTableModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // The devices of a new rollout (nothing started), all sent an image of one size.
    void Reset(std::vector<fleet::InventoryDevice> devices, int32_t imageSize);
    // The same, each device with the size of its own image (a rollout of both kinds).
    void Reset(std::vector<fleet::InventoryDevice> devices, std::vector<int32_t> imageSizes);
    // Every device's progress at one moment, in the devices' order.
    void SetProgress(const std::vector<fleet::DeviceProgress>& progress);
    void SetResult(size_t row, const fleet::DeviceReport& report);

    const std::vector<fleet::InventoryDevice>& Devices() const { return devices_; }
    const std::optional<fleet::DeviceReport>& Result(size_t row) const { return results_[row]; }

private:
    QString ProgressText(size_t row) const;

    std::vector<fleet::InventoryDevice> devices_;
    std::vector<fleet::DeviceProgress> progress_;
    std::vector<std::optional<fleet::DeviceReport>> results_;
    std::vector<int32_t> imageSizes_;  // per row
};

}  // namespace kora
