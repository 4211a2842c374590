/*
 * Narrows and orders the rows of a DeviceTableModel for display. Each setter stores one condition
 * and invalidates the filter, so the base class asks filterAcceptsRow about the rows again. Kind
 * and state are tested on the device record before the text search has to fetch cells. Sorting
 * hands the comparison to the source model, which must be a DeviceTableModel because both
 * overrides cast to it unchecked.
 */
#include "fleet/gui/DeviceFilter.h"

#include "fleet/gui/DeviceTableModel.h"

namespace kora {

DeviceFilter::DeviceFilter(QObject* parent) : QSortFilterProxyModel(parent) {
    setSortRole(DeviceTableModel::kSortRole);
    setSortCaseSensitivity(Qt::CaseInsensitive);
}

void DeviceFilter::SetText(const QString& text) {
    // Blank input trims to an empty text, which filterAcceptsRow takes as no text condition.
    text_ = text.trimmed();
    invalidateFilter();
}

void DeviceFilter::SetState(State state) {
    state_ = state;
    invalidateFilter();
}

void DeviceFilter::SetKind(std::optional<SetupKind> kind) {
    kind_ = kind;
    invalidateFilter();
}

bool DeviceFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const auto* model = static_cast<const DeviceTableModel*>(sourceModel());
    if (model == nullptr || sourceParent.isValid()) {
        return false;
    }
    const fleet::InventoryDevice& device = model->Device(sourceRow);
    if (kind_ && device.kind != *kind_) {
        return false;
    }
    switch (state_) {
        case State::kAll:
            break;
        case State::kOnline:
        case State::kOffline:
            // One test serves both states: for kOffline the right side is false, so an online
            // device gives true != false and is dropped.
            if (device.online != (state_ == State::kOnline)) {
                return false;
            }
            break;
        case State::kProblems:
            if (!DeviceTableModel::HasProblem(device)) {
                return false;
            }
            break;
    }
    if (text_.isEmpty()) {
        return true;
    }
    for (const fleet::DeviceColumn column :
         {fleet::DeviceColumn::kName, fleet::DeviceColumn::kAddress, fleet::DeviceColumn::kMac,
          fleet::DeviceColumn::kFirmware}) {
        // A column the table does not have gives -1 and so an invalid index, whose empty text
        // matches nothing.
        const QString cell =
            model->index(sourceRow, model->ColumnOf(column)).data(Qt::DisplayRole).toString();
        if (cell.contains(text_, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// The model's own comparison: the same order as comparing kSortRole's values, without a
// QVariant made for each side of each comparison.
bool DeviceFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const auto* model = static_cast<const DeviceTableModel*>(sourceModel());
    if (model == nullptr || sortRole() != DeviceTableModel::kSortRole || isSortLocaleAware() ||
        left.column() != right.column()) {
        return QSortFilterProxyModel::lessThan(left, right);
    }
    return model->SortsBefore(left.row(), right.row(), left.column(), sortCaseSensitivity());
}

}  // namespace kora
