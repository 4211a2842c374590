#pragma once

#include <QAbstractTableModel>

#include <deque>
#include <string>
#include <vector>

#include "fleet/Events.h"

namespace kora {

// The Devices page's event log: local time (to the second), device and detail per event,
// newest last, only the last kMaxEvents kept. Its CSV keeps the events' full UTC times.
class EventLogModel : public QAbstractTableModel {
public:
    static constexpr size_t kMaxEvents = 10000;

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    void Append(const std::vector<fleet::Event>& events);
    const std::deque<fleet::Event>& Events() const { return events_; }
    // The log as CSV: a header line, then time, name, address, MAC, what and detail per event.
    std::string Csv() const;

private:
    std::deque<fleet::Event> events_;
};

}  // namespace kora
