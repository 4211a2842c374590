/*
 * Keeps a capped log of fleet events and serves it in two forms: a three-column table for a view,
 * and CSV text. Append is where the log changes: it first removes the oldest rows to make room,
 * then adds the new ones at the end, and tells the view of each step. Cell texts are built from
 * the stored event each time the view asks, so none of them is kept. Csv walks the same events but
 * formats times and fields its own way.
 */
#include "fleet/gui/EventLogModel.h"

#include <QDateTime>
#include <QString>

#include <chrono>

#include "common/TerminalText.h"
#include "config/SetupFormat.h"
#include "fleet/DeviceRow.h"

namespace kora {
namespace {

constexpr int kColumns = 3;

// Local time to the second, as the operator's clock shows it.
QString LocalTime(std::chrono::system_clock::time_point time) {
    // The clock may tick finer than a millisecond; the cast cuts the rest, which the text does not
    // show anyway.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString DeviceText(const fleet::Event& event) {
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(event.deviceName),
                                         QString::fromStdString(FormatIpv4(event.address)));
}

QString DetailText(const fleet::Event& event) {
    // The kind comes first; an empty detail leaves it alone, without a trailing colon.
    QString text = QString::fromUtf8(fleet::EventKindName(event.what));
    if (!event.detail.empty()) {
        text += QStringLiteral(": ") + QString::fromStdString(event.detail);
    }
    return text;
}

}  // namespace

int EventLogModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells of a flat table have no children, so only the root
    // reports rows.
    return parent.isValid() ? 0 : static_cast<int>(events_.size());
}

int EventLogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant EventLogModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const fleet::Event& event = events_[static_cast<size_t>(index.row())];
    switch (index.column()) {
        case 0:
            return LocalTime(event.time);
        case 1:
            return DeviceText(event);
        case 2:
            return DetailText(event);
        default:
            return {};
    }
}

QVariant EventLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
        case 0:
            return QStringLiteral("Time");
        case 1:
            return QStringLiteral("Device");
        case 2:
            return QStringLiteral("Detail");
        default:
            return {};
    }
}

void EventLogModel::Append(const std::vector<fleet::Event>& events) {
    // Without this an empty batch would announce an insertion whose last row lies before its
    // first, which Qt does not allow.
    if (events.empty()) {
        return;
    }
    const size_t total = events_.size() + events.size();
    if (total > kMaxEvents) {
        // Whole batches beyond the limit never enter; the oldest kept ones make room.
        const size_t drop = std::min(events_.size(), total - kMaxEvents);
        // An empty log hit by an oversized batch has nothing to drop, and the range 0 to -1 must
        // not be announced.
        if (drop > 0) {
            beginRemoveRows(QModelIndex(), 0, static_cast<int>(drop) - 1);
            events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(drop));
            endRemoveRows();
        }
    }
    const size_t skip = events.size() > kMaxEvents ? events.size() - kMaxEvents : 0;
    // Read after the removal, so the new rows start where the shortened log now ends.
    const int first = rowCount();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(events.size() - skip) - 1);
    events_.insert(events_.end(), events.begin() + static_cast<std::ptrdiff_t>(skip), events.end());
    endInsertRows();
}

std::string EventLogModel::Csv() const {
    std::string csv = fleet::CsvLine({"time", "device", "address", "mac", "what", "detail"});
    for (const auto& event : events_) {
        // An event without a MAC gets an empty field, which keeps the later fields under their
        // headings.
        csv += fleet::CsvLine({fleet::FormatTime(event.time), Printable(event.deviceName),
                               FormatIpv4(event.address),
                               event.mac ? FormatMac(*event.mac) : std::string(),
                               fleet::EventKindName(event.what), Printable(event.detail)});
    }
    return csv;
}

}  // namespace kora
