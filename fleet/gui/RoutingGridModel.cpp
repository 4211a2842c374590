/*
 * Presents devices as a table of receivers by transmitters, showing who follows whom. The
 * constructor splits the devices into two lists whose order and size then stay fixed, so a
 * position in a list is the row or column number. The marks are not stored but worked out in
 * data() from the address each receiver follows, while one route state per row takes precedence in
 * its cell. The two setters change a row and signal the views.
 */
#include "fleet/gui/RoutingGridModel.h"

#include "config/SettingKeys.h"
#include "config/SetupFormat.h"

namespace kora {
namespace {

QString WithGroup(const fleet::InventoryDevice& device, QChar separator) {
    const auto group = device.Integer(settings::kGroupId);
    const QString name = QString::fromStdString(device.Name());
    return group ? QStringLiteral("%1%2(group %3)").arg(name, separator).arg(*group) : name;
}

}  // namespace

bool RoutingGridModel::Matches(const fleet::InventoryDevice& device, const QString& text) {
    const QString wanted = text.trimmed();
    if (wanted.isEmpty()) {
        return true;
    }
    // A number is tried as a group ID first and then still as part of a name: "12" finds group 12
    // and a device named "Hall 12", but not group 120 unless its name has a 12.
    bool number = false;
    const qlonglong group = wanted.toLongLong(&number);
    if (number) {
        const auto held = device.Integer(settings::kGroupId);
        if (held && *held == group) {
            return true;
        }
    }
    return QString::fromStdString(device.Name()).contains(wanted, Qt::CaseInsensitive);
}

const QString RoutingGridModel::kFollows = QStringLiteral("\u25cf");

RoutingGridModel::RoutingGridModel(const std::vector<fleet::InventoryDevice>& devices,
                                   QObject* parent)
    : QAbstractTableModel(parent) {
    // Any kind other than kTx becomes a row; the order within each list is that of the input.
    for (const auto& device : devices) {
        (device.kind == SetupKind::kTx ? tx_ : rx_).push_back(device);
    }
    // One entry per receiver, at the same index. Its column starts at -1, which no valid cell has.
    routes_.resize(rx_.size());
}

int RoutingGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rx_.size());
}

int RoutingGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : TransmitterCount() + 1;
}

std::optional<Ipv4> RoutingGridModel::Following(int row) const {
    const auto followed = Receiver(row).FollowedTransmitter();
    // A default address counts as following nobody, the same as one that is not held.
    if (!followed || *followed == Ipv4{}) {
        return std::nullopt;
    }
    return followed;
}

QVariant RoutingGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) {
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(Qt::AlignCenter);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    const int row = index.row();
    const auto followed = Following(row);
    // Filled only when no transmitter in the grid has the followed address, so a receiver shows
    // either here or as a mark in a transmitter's column.
    if (index.column() == TransmitterCount()) {
        if (followed && fleet::TransmitterAt(tx_, *followed) == nullptr) {
            return QStringLiteral("unknown transmitter %1")
                .arg(QString::fromStdString(FormatIpv4(*followed)));
        }
        return {};
    }
    const Route& route = routes_[static_cast<size_t>(row)];
    // Tested before the mark, so a routed cell keeps showing its outcome even once the receiver
    // follows that transmitter.
    if (route.column == index.column()) {
        return route.state;
    }
    if (followed && *followed == Transmitter(index.column()).address) {
        return kFollows;
    }
    return {};
}

QVariant RoutingGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || section < 0) {
        return {};
    }
    if (orientation == Qt::Vertical) {
        return section < rowCount() ? QVariant(WithGroup(Receiver(section), QLatin1Char(' ')))
                                    : QVariant();
    }
    if (section < TransmitterCount()) {
        return WithGroup(Transmitter(section), QLatin1Char('\n'));
    }
    return section == TransmitterCount() ? QVariant(QStringLiteral("Other")) : QVariant();
}

void RoutingGridModel::SetRouteState(int row, int column, const QString& state) {
    // Replaces the row's one entry: after a route to column 0 and then one to column 2, cell 0
    // goes back to showing a mark or nothing. The whole row is therefore signalled.
    routes_[static_cast<size_t>(row)] = {column, state};
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

void RoutingGridModel::SetReceiver(int row, std::optional<uint16_t> group, const Ipv4& following) {
    fleet::InventoryDevice& rx = rx_[static_cast<size_t>(row)];
    if (group) {
        rx.settings[settings::kGroupId] = int64_t{*group};
    }
    rx.status.txIp = following;
    rx.status.read = true;
    // The row header contains the group ID, and the mark may move between any two columns, so both
    // header and row are announced.
    emit headerDataChanged(Qt::Vertical, row, row);
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

}  // namespace kora
