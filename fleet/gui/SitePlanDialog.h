#pragma once

#include <QStandardItemModel>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "common/Clock.h"
#include "fleet/Events.h"
#include "fleet/Inventory.h"
#include "fleet/PlanFile.h"
#include "fleet/PlanLines.h"
#include "fleet/SiteFile.h"
#include "fleet/SitePlan.h"
#include "link/Link.h"
#include "ui/Dialog.h"

class QTableView;

namespace kora {

// Apply Site File of the Devices page (dialog 143). On opening, the devices the file holds are
// read again on a worker and the plan is made from those reads, with its checks: per device
// what the file would change (device value -> file value), the file's devices not found, the
// devices it does not hold, and every check that refuses the plan. Apply applies exactly the
// plan shown: each device is read again first and a device that no longer reads as the plan
// says refuses the whole plan. Save Plan... writes the plan shown, for kora-ctl apply.
class SitePlanDialog : public ui::Dialog {
public:
    using EventSink = std::function<void(const fleet::Event& event)>;

    SitePlanDialog(Link& link, const Clock& clock, fleet::SiteFile site,
                   std::vector<fleet::InventoryDevice> devices, EventSink events,
                   QWidget* parent = nullptr);
    ~SitePlanDialog() override;

    void OnBnClickedApply();
    void OnBnClickedSavePlan();

    // True once the devices were read again and the plan is shown.
    bool PlanShown() const { return data_.has_value(); }
    bool Running() const { return running_; }
    const std::vector<fleet::PlanLine>& PlanLines() const { return lines_; }
    // The plan shown, once it is (what Apply applies and Save Plan writes).
    const std::optional<fleet::PlanData>& Plan() const { return data_; }
    QStandardItemModel& Lines() { return table_; }
    // What apply did, per device changed (`device`: its index among the page's devices);
    // empty before it ran.
    const std::vector<fleet::ApplyResult>& Results() const { return results_; }
    // Why the last apply was refused as a whole; empty when it was not.
    const std::vector<std::string>& Refused() const { return refused_; }

protected:
    bool OnInitDialog() override;

private:
    void ReadAndPlan();
    void ShowPlan(std::vector<fleet::InventoryDevice> fresh, fleet::SitePlan plan,
                  fleet::PlanData data);
    void ShowResult(fleet::ApplyResult result);

    Link& link_;
    EventSink events_;
    fleet::SiteFile site_;
    std::vector<fleet::InventoryDevice> devices_;  // the page's, then as read again
    fleet::SitePlan plan_;
    std::optional<fleet::PlanData> data_;  // plan_.devices[k] is data_->devices[k]
    std::vector<fleet::PlanLine> lines_;
    QStandardItemModel table_;
    std::vector<fleet::ApplyResult> results_;
    std::vector<std::string> refused_;
    bool running_ = false;
};

}  // namespace kora
