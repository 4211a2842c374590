#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/Clock.h"
#include "fleet/Events.h"
#include "fleet/Inventory.h"
#include "fleet/gui/RoutingGridModel.h"
#include "link/Link.h"
#include "ui/Dialog.h"

class QTableView;

namespace kora {

// The routing grid of the Devices page (dialog 141), a window that can be resized and
// maximised. The headers stay in view as the grid scrolls; each axis has a filter by name or
// group ID. Clicking a cell routes that receiver to that transmitter on a worker; the cell
// shows "routing…", then "confirmed" or "not confirmed" from the receiver's read-back.
class RoutingDialog : public ui::Dialog {
public:
    // A receiver that took a new group ID, for the page's table.
    struct Routed {
        Ipv4 receiver{};
        uint16_t group = 0;
    };
    // Hears every route's result as an event (the page's log).
    using EventSink = std::function<void(const fleet::Event& event)>;

    RoutingDialog(Link& link, const Clock& clock,
                  const std::vector<fleet::InventoryDevice>& devices, EventSink events,
                  QWidget* parent = nullptr);
    ~RoutingDialog() override;

    // Routes the receiver of `row` to the transmitter of `column` (a cell click).
    void Route(int row, int column);
    // Routes started and not yet ended.
    int Running() const { return running_; }

    RoutingGridModel& Grid() { return grid_; }
    QTableView* Table() const;
    const std::vector<Routed>& RoutedReceivers() const { return routed_; }

    // Shows only the receivers and transmitters whose name contains the filter's text or
    // whose group ID it is (the edits call this).
    void ApplyFilters();

protected:
    bool OnInitDialog() override;

private:
    void LayOut();

    Link& link_;
    EventSink events_;
    RoutingGridModel grid_;
    std::vector<Routed> routed_;
    int running_ = 0;
};

}  // namespace kora
