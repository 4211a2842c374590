#pragma once

#include <QSortFilterProxyModel>
#include <QString>

#include <optional>

#include "config/SettingsTable.h"

namespace kora {

// What the Devices page shows of its table: the rows whose name, address, MAC or firmware
// contains the filter text (any case) and whose kind is the one chosen; sorted by the
// model's sort role, so addresses sort as numbers.
class DeviceFilter : public QSortFilterProxyModel {
public:
    explicit DeviceFilter(QObject* parent = nullptr);

    void SetText(const QString& text);
    // Nothing: both kinds.
    void SetKind(std::optional<SetupKind> kind);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    QString text_;
    std::optional<SetupKind> kind_;
};

}  // namespace kora
