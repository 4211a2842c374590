/*
 * Offers a grid of receivers against transmitters and, on a click, sends the route to the receiver
 * on a worker. Route checks the cell and the group ID first, copies what the worker needs, and
 * gets the outcome back in a posted closure. That closure updates the grid, the list of routed
 * receivers, the status line and the event sink, so the worker body itself touches none of the
 * dialog's members. The filters hide rows and columns of the view and leave the model alone, so
 * row and column numbers keep their meaning throughout.
 */
#include "fleet/gui/RoutingDialog.h"

#include <QBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>

#include <chrono>

#include "config/SettingKeys.h"
#include "fleet/Routing.h"
#include "resources/ResourceIds.h"
#include "ui/Metrics.h"
#include "ui/Prompts.h"

namespace kora {

// The grid keeps its own copies of the devices, so what a route changes here does not reach the
// caller's list. RoutedReceivers() is how the caller learns of it.
RoutingDialog::RoutingDialog(Link& link, const Clock& clock,
                             const std::vector<fleet::InventoryDevice>& devices, EventSink events,
                             QWidget* parent)
    : ui::Dialog(res::IDD_ROUTING, clock, parent),
      link_(link),
      events_(std::move(events)),
      grid_(devices) {
    // Both edits run the same function, since it reads both texts and sets both axes each time.
    OnEditChange(res::IDC_ROUTE_RX_FILTER, [this] { ApplyFilters(); });
    OnEditChange(res::IDC_ROUTE_TX_FILTER, [this] { ApplyFilters(); });
}

RoutingDialog::~RoutingDialog() {
    // Called here and not left to the base: grid_, routed_ and events_ are destroyed before the
    // base's destructor runs, and the closures of a running route reach them through a raw dialog
    // pointer.
    Shutdown();
}

QTableView* RoutingDialog::Table() const {
    return ItemAs<QTableView>(res::IDC_ROUTE_GRID);
}

bool RoutingDialog::OnInitDialog() {
    QTableView* table = Table();
    table->setModel(&grid_);
    // A click is a command here, so no cell stays highlighted after it.
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->verticalHeader()->show();
    // Columns as wide as their transmitter's name, fitted once: fitting on every change
    // would measure every cell of a large grid.
    QHeaderView* columns = table->horizontalHeader();
    columns->setStretchLastSection(false);
    columns->setDefaultAlignment(Qt::AlignCenter);
    columns->setTextElideMode(Qt::ElideNone);
    table->resizeColumnsToContents();
    columns->setSectionResizeMode(QHeaderView::Interactive);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    LayOut();
    // The view reports model indexes, so hidden rows and columns do not shift the numbers passed
    // to Route.
    QObject::connect(table, &QTableView::clicked, this,
                     [this](const QModelIndex& index) { Route(index.row(), index.column()); });
    SetItemText(res::IDC_ROUTE_STATUS,
                QStringLiteral("Click a cell to route that receiver to that transmitter."));
    return true;
}

void RoutingDialog::LayOut() {
    // 7 by 3 dialog units in pixels: the width serves as the margin on all four sides, the height
    // as the gap between the three parts of the page.
    const ui::PixelRect du = ui::DialogRectToPixels(0, 0, 7, 3, ui::ScreenDpi());
    // The size the dialog has before the layouts take over becomes its smallest.
    setMinimumSize(size());
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // Qt hides a visible window when its flags change, so this belongs before the dialog is shown.
    setWindowFlag(Qt::WindowMinMaxButtonsHint);
    setSizeGripEnabled(true);
    // With a buddy set, a label's shortcut key moves the focus to its edit. The casts are
    // unchecked: both label IDs must be QLabel items in the dialog resource.
    static_cast<QLabel*>(Item(res::IDC_ROUTE_RX_FILTER_LABEL))
        ->setBuddy(Item(res::IDC_ROUTE_RX_FILTER));
    static_cast<QLabel*>(Item(res::IDC_ROUTE_TX_FILTER_LABEL))
        ->setBuddy(Item(res::IDC_ROUTE_TX_FILTER));

    auto* filters = new QHBoxLayout;
    for (int id : {res::IDC_ROUTE_RX_FILTER_LABEL, res::IDC_ROUTE_RX_FILTER,
                   res::IDC_ROUTE_TX_FILTER_LABEL, res::IDC_ROUTE_TX_FILTER}) {
        filters->addWidget(Item(id));
    }
    filters->addStretch(1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(Item(res::IDC_ROUTE_STATUS), 1);
    bottom->addWidget(Item(res::IDOK));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(du.width(), du.width(), du.width(), du.width());
    page->setSpacing(du.height());
    page->addLayout(filters);
    // The table alone has a stretch factor, so it takes the height gained when the window grows.
    page->addWidget(Table(), 1);
    page->addLayout(bottom);
}

void RoutingDialog::ApplyFilters() {
    QTableView* table = Table();
    const QString receivers = ItemText(res::IDC_ROUTE_RX_FILTER);
    const QString transmitters = ItemText(res::IDC_ROUTE_TX_FILTER);
    for (int row = 0; row < grid_.rowCount(); ++row) {
        // Set both ways for each row, so shortening or clearing the text brings hidden rows back.
        table->setRowHidden(row, !RoutingGridModel::Matches(grid_.Receiver(row), receivers));
    }
    // The last column (unknown transmitters) stays.
    for (int column = 0; column < grid_.TransmitterCount(); ++column) {
        const bool shown = RoutingGridModel::Matches(grid_.Transmitter(column), transmitters);
        table->setColumnHidden(column, !shown);
    }
}

void RoutingDialog::Route(int row, int column) {
    // The column bound also rules out the last column: with 3 transmitters, columns 0 to 2 can be
    // routed and a click on column 3 does nothing.
    if (row < 0 || row >= grid_.rowCount() || column < 0 || column >= grid_.TransmitterCount()) {
        return;
    }
    const fleet::InventoryDevice& tx = grid_.Transmitter(column);
    const auto group = tx.Integer(settings::kGroupId);
    // The group ID must fit 16 bits before the cast below: 70000 would otherwise turn into 4464
    // and route to another group.
    if (!group || *group < 0 || *group > 0xFFFF) {
        ui::Prompts().ShowMessage(
            this, QStringLiteral("Routing"),
            QStringLiteral("The group ID of %1 was not read, so nothing can be routed to it.")
                .arg(QString::fromStdString(tx.Name())),
            ui::MessageIcon::Warning);
        return;
    }
    grid_.SetRouteState(row, column, QStringLiteral("routing\u2026"));
    // Counted up here and down in the posted closure, so Running() includes a route until its
    // result is in the grid.
    ++running_;
    const auto wanted = static_cast<uint16_t>(*group);
    // The receiver and the transmitter's address are copied, as the grid's rows can change while
    // the worker runs. The link is only pointed to and must outlive the route.
    Workers().Start([link = &link_, posts = poster(), dialog = this, row, column, wanted,
                     rx = grid_.Receiver(row), txIp = tx.address](const ui::WorkerContext& c) {
        // The receiver's group ID as the grid shows it: one changed since refuses the route.
        const auto shown = rx.Integer(settings::kGroupId);
        const std::optional<uint16_t> shownGroupId =
            shown && *shown >= 0 && *shown <= 0xFFFF
                ? std::optional<uint16_t>(static_cast<uint16_t>(*shown))
                : std::nullopt;
        const fleet::RouteResult result =
            fleet::RouteReceiver(*link, rx.address, txIp, wanted, c.stop, c.clock,
                                 fleet::kRouteConfirmWait, rx.Mac(), shownGroupId);
        posts.Post([dialog, row, column, wanted, result, rx] {
            --dialog->running_;
            dialog->grid_.SetRouteState(
                row, column,
                result.confirmed ? QStringLiteral("confirmed") : QStringLiteral("not confirmed"));
            // Written and confirmed are separate outcomes: a group ID that was written updates the
            // row even if the cell says "not confirmed".
            if (result.written) {
                dialog->grid_.SetReceiver(row, wanted, result.following);
                dialog->routed_.push_back({rx.address, wanted});
            }
            dialog->SetItemText(res::IDC_ROUTE_STATUS, QStringLiteral("%1: %2").arg(
                                                           QString::fromStdString(rx.Name()),
                                                           QString::fromStdString(result.detail)));
            if (dialog->events_) {
                // The event carries the receiver as it was at the click, with its old group ID.
                dialog->events_(fleet::MakeEvent(rx, std::chrono::system_clock::now(),
                                                 fleet::EventKind::kAction,
                                                 "route: " + result.detail));
            }
        });
    });
}

}  // namespace kora
