#pragma once

#include <QStandardItemModel>
#include <QWidget>

#include <functional>
#include <vector>

#include "common/Clock.h"
#include "fleet/Events.h"
#include "fleet/Inventory.h"
#include "fleet/PlanLines.h"
#include "fleet/SiteFile.h"
#include "fleet/SitePlan.h"
#include "link/Link.h"
#include "ui/Dialog.h"

class QTableView;

namespace kora {

// Apply Site File of the Devices page (dialog 143): lists per device what the file would
// change (device value -> file value), the file's devices not found and the devices it does
// not hold; Apply writes the differences on a worker (the fleet layer's checks first) and
// shows each device's result on its lines.
class SitePlanDialog : public ui::Dialog {
public:
    using EventSink = std::function<void(const fleet::Event& event)>;

    SitePlanDialog(Link& link, const Clock& clock, fleet::SiteFile site,
                   std::vector<fleet::InventoryDevice> devices, EventSink events,
                   QWidget* parent = nullptr);
    ~SitePlanDialog() override;

    void OnBnClickedApply();

    bool Running() const { return running_; }
    const std::vector<fleet::PlanLine>& PlanLines() const { return lines_; }
    QStandardItemModel& Lines() { return table_; }
    // What apply did, per device changed; empty before it ran.
    const std::vector<fleet::ApplyResult>& Results() const { return results_; }

protected:
    bool OnInitDialog() override;

private:
    void ShowResult(const fleet::ApplyResult& result);

    Link& link_;
    EventSink events_;
    fleet::SiteFile site_;
    std::vector<fleet::InventoryDevice> devices_;
    fleet::SitePlan plan_;
    std::vector<fleet::PlanLine> lines_;
    QStandardItemModel table_;
    std::vector<fleet::ApplyResult> results_;
    bool running_ = false;
};

}  // namespace kora
