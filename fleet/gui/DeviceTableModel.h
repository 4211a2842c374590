#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <vector>

#include "fleet/DeviceRow.h"
#include "fleet/Inventory.h"

namespace kora {

// The devices of the Devices page, one row each, in the inventory's order; a sort or filter
// is a proxy's business. Cell texts are made once per change, so painting and sorting
// thousands of rows only reads strings. An offline device's row is grey; a link that is down or
// video that is not locked is marked in colour and with an icon.
class DeviceTableModel : public QAbstractTableModel {
public:
    // The role a proxy sorts by: addresses as numbers, everything else as its text.
    static constexpr int kSortRole = Qt::UserRole + 1;

    // How many devices are in which state, for the page's summary.
    struct Counts {
        int total = 0;
        int online = 0;
        int offline = 0;
        int problems = 0;
    };

    // Its columns are those of the settings table in use when it is made or reset.
    explicit DeviceTableModel(QObject* parent = nullptr);

    // The index of `column`; -1 when it is not shown.
    int ColumnOf(fleet::DeviceColumn column) const;

    // An online device whose status reads a link down or video not locked.
    static bool HasProblem(const fleet::InventoryDevice& device);
    Counts Count() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Every device anew (a new scan).
    void Reset(std::vector<fleet::InventoryDevice> devices);
    // One device more, at the end (a scan's result as it arrives).
    void Append(fleet::InventoryDevice device);
    // The same devices with their new state (a status round): rows keep their places.
    void Refresh(std::vector<fleet::InventoryDevice> devices);

    const std::vector<fleet::InventoryDevice>& Devices() const { return devices_; }
    const fleet::InventoryDevice& Device(int row) const {
        return devices_[static_cast<size_t>(row)];
    }

    // Whether row `left` sorts before row `right` by `column`, as kSortRole orders them,
    // read straight from the rows (a proxy's sort asks this n log n times).
    bool SortsBefore(int left, int right, int column, Qt::CaseSensitivity sensitivity) const;

private:
    using RowTexts = std::vector<QString>;
    class SharedCells;
    // With `sameIdentity`, the texts of the columns made from the device's identity are taken
    // from there.
    RowTexts TextsOf(const fleet::InventoryDevice& device, SharedCells& shared,
                     const RowTexts* sameIdentity) const;
    void TakeColumns();

    std::vector<fleet::DeviceColumn> columns_;
    int addressColumn_ = -1;
    std::vector<fleet::InventoryDevice> devices_;
    std::vector<RowTexts> texts_;
};

}  // namespace kora
