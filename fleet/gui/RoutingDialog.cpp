#include "fleet/gui/RoutingDialog.h"

#include <QHeaderView>
#include <QTableView>

#include <chrono>

#include "fleet/Routing.h"
#include "resources/ResourceIds.h"
#include "ui/Prompts.h"

namespace kora {

RoutingDialog::RoutingDialog(Link& link, const Clock& clock,
                             const std::vector<fleet::InventoryDevice>& devices, EventSink events,
                             QWidget* parent)
    : ui::Dialog(res::IDD_ROUTING, clock, parent),
      link_(link),
      events_(std::move(events)),
      grid_(devices) {}

RoutingDialog::~RoutingDialog() {
    Shutdown();
}

QTableView* RoutingDialog::Table() const {
    return ItemAs<QTableView>(res::IDC_ROUTE_GRID);
}

bool RoutingDialog::OnInitDialog() {
    QTableView* table = Table();
    table->setModel(&grid_);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->verticalHeader()->show();
    table->horizontalHeader()->setStretchLastSection(false);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    QObject::connect(table, &QTableView::clicked, this,
                     [this](const QModelIndex& index) { Route(index.row(), index.column()); });
    SetItemText(res::IDC_ROUTE_STATUS,
                QStringLiteral("Click a cell to route that receiver to that transmitter."));
    return true;
}

void RoutingDialog::Route(int row, int column) {
    if (row < 0 || row >= grid_.rowCount() || column < 0 || column >= grid_.TransmitterCount()) {
        return;
    }
    const fleet::InventoryDevice& tx = grid_.Transmitter(column);
    const auto group = tx.Integer("groupId");
    if (!group || *group < 0 || *group > 0xFFFF) {
        ui::Prompts().ShowMessage(
            this, QStringLiteral("Routing"),
            QStringLiteral("The group ID of %1 was not read, so nothing can be routed to it.")
                .arg(QString::fromStdString(tx.Name())),
            ui::MessageIcon::Warning);
        return;
    }
    grid_.SetRouteState(row, column, QStringLiteral("routing\u2026"));
    ++running_;
    const auto groupId = static_cast<uint16_t>(*group);
    Workers().Start([link = &link_, posts = poster(), dialog = this, row, column, groupId,
                     rx = grid_.Receiver(row), txIp = tx.address](const ui::WorkerContext& c) {
        const fleet::RouteResult result = fleet::RouteReceiver(
            *link, rx.address, txIp, groupId, c.stop, c.clock, fleet::kRouteConfirmWait, rx.Mac());
        posts.Post([dialog, row, column, groupId, result, rx] {
            --dialog->running_;
            dialog->grid_.SetRouteState(
                row, column,
                result.confirmed ? QStringLiteral("confirmed") : QStringLiteral("not confirmed"));
            if (result.written) {
                dialog->grid_.SetReceiver(row, groupId, result.following);
                dialog->routed_.push_back({rx.address, groupId});
            }
            dialog->SetItemText(res::IDC_ROUTE_STATUS, QStringLiteral("%1: %2").arg(
                                                           QString::fromStdString(rx.Name()),
                                                           QString::fromStdString(result.detail)));
            if (dialog->events_) {
                dialog->events_(fleet::MakeEvent(rx, std::chrono::system_clock::now(),
                                                 fleet::EventKind::kAction,
                                                 "route: " + result.detail));
            }
        });
    });
}

}  // namespace kora
