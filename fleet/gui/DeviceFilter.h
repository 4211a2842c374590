#pragma once

#include <QSortFilterProxyModel>
#include <QString>

#include <optional>

#include "config/SettingsTable.h"

namespace kora {

// What the Devices page shows of its table: the rows whose name, address, MAC or firmware
// contains the filter text (any case), whose kind is the one chosen and whose state is the
// one chosen (online, offline, with problems); sorted by the
// model's sort role, so addresses sort as numbers.
class DeviceFilter : public QSortFilterProxyModel {
public:
    // Which devices by their state (the page's summary line chooses).
    enum class State { kAll, kOnline, kOffline, kProblems };

    explicit DeviceFilter(QObject* parent = nullptr);

    void SetState(State state);
    State GetState() const { return state_; }

    void SetText(const QString& text);
    // Nothing: both kinds.
    void SetKind(std::optional<SetupKind> kind);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    QString text_;
    std::optional<SetupKind> kind_;
    State state_ = State::kAll;
};

}  // namespace kora
