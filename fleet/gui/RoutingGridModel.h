#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "fleet/Inventory.h"

namespace kora {

// The routing grid: receivers as rows, transmitters as columns (by name, their group IDs on
// a second line, so a narrow column still reads), a mark where a receiver follows a transmitter,
// and a last column for a receiver that follows an address no known transmitter has. A cell that
// was routed shows how the route went instead ("routing…", "confirmed", "not confirmed").
class RoutingGridModel : public QAbstractTableModel {
public:
    // The mark of a receiver following a transmitter.
    static const QString kFollows;

    explicit RoutingGridModel(const std::vector<fleet::InventoryDevice>& devices,
                              QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Whether `device`'s name contains `text` (any case) or its group ID is the number `text`;
    // an empty text matches every device.
    static bool Matches(const fleet::InventoryDevice& device, const QString& text);

    int TransmitterCount() const { return static_cast<int>(tx_.size()); }
    const fleet::InventoryDevice& Receiver(int row) const { return rx_[static_cast<size_t>(row)]; }
    const fleet::InventoryDevice& Transmitter(int column) const {
        return tx_[static_cast<size_t>(column)];
    }

    // How routing `row` to `column` goes; the row's other cells drop theirs.
    void SetRouteState(int row, int column, const QString& state);
    // What the receiver of `row` now holds and follows (after a route).
    void SetReceiver(int row, std::optional<uint16_t> group, const Ipv4& following);

private:
    struct Route {
        int column = -1;
        QString state;
    };
    std::optional<Ipv4> Following(int row) const;

    std::vector<fleet::InventoryDevice> rx_;
    std::vector<fleet::InventoryDevice> tx_;
    std::vector<Route> routes_;
};

}  // namespace kora
