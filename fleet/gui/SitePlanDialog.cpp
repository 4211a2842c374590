#include "fleet/gui/SitePlanDialog.h"

#include <QHeaderView>
#include <QStringList>
#include <QTableView>

#include <algorithm>
#include <chrono>

#include "resources/ResourceIds.h"
#include "ui/Prompts.h"

namespace kora {
namespace {

enum Column { kDevice, kChange, kResult };

}  // namespace

SitePlanDialog::SitePlanDialog(Link& link, const Clock& clock, fleet::SiteFile site,
                               std::vector<fleet::InventoryDevice> devices, EventSink events,
                               QWidget* parent)
    : ui::Dialog(res::IDD_SITE_PLAN, clock, parent),
      link_(link),
      events_(std::move(events)),
      site_(std::move(site)),
      devices_(std::move(devices)),
      plan_(fleet::MakePlan(site_, devices_, fleet::Selection{})),
      lines_(fleet::PlanLines(plan_, site_, devices_)) {
    OnClicked(res::IDC_PLAN_APPLY, [this] { OnBnClickedApply(); });
}

SitePlanDialog::~SitePlanDialog() {
    Shutdown();
}

bool SitePlanDialog::OnInitDialog() {
    table_.setHorizontalHeaderLabels(
        {QStringLiteral("Device"), QStringLiteral("Change"), QStringLiteral("Result")});
    for (const fleet::PlanLine& line : lines_) {
        table_.appendRow({new QStandardItem(QString::fromStdString(line.device)),
                          new QStandardItem(QString::fromStdString(line.what)),
                          new QStandardItem()});
    }
    auto* view = ItemAs<QTableView>(res::IDC_PLAN_TABLE);
    view->setModel(&table_);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    const bool differs = plan_.AnyDifference();
    EnableItem(res::IDC_PLAN_APPLY, differs);
    SetItemText(res::IDC_PLAN_STATUS, differs ? QStringLiteral("Apply writes what differs.")
                                              : QStringLiteral("Nothing differs."));
    return true;
}

void SitePlanDialog::ShowResult(const fleet::ApplyResult& result) {
    results_.push_back(result);
    const QString text =
        QString::fromStdString((result.ok ? "done: " : "failed: ") + result.detail);
    for (size_t row = 0; row < lines_.size(); ++row) {
        const auto& p = lines_[row].devicePlan;
        if (p && plan_.devices[*p].device == result.device) {
            table_.setItem(static_cast<int>(row), kResult, new QStandardItem(text));
        }
    }
    if (events_) {
        events_(fleet::MakeEvent(devices_[result.device], std::chrono::system_clock::now(),
                                 fleet::EventKind::kAction,
                                 "apply site file: " + text.toStdString()));
    }
}

void SitePlanDialog::OnBnClickedApply() {
    running_ = true;
    EnableItem(res::IDC_PLAN_APPLY, false);
    SetItemText(res::IDC_PLAN_STATUS, QStringLiteral("Applying\u2026"));
    Workers().Start([link = &link_, posts = poster(), dialog = this, plan = plan_, site = site_,
                     devices = devices_](const ui::WorkerContext& context) {
        // The plan shown was made from the page's last scan: it is made again from a fresh
        // read, so that only what differs now is written.
        const fleet::ApplyOptions options;
        const std::vector<fleet::InventoryDevice> now = fleet::ReadPlannedAgain(
            *link, plan, devices, options.parallel, context.stop, context.clock);
        const fleet::SitePlan freshPlan = fleet::MakePlan(site, now, fleet::Selection{});
        const fleet::ApplyOutcome outcome = fleet::ApplyPlan(
            *link, freshPlan, site, now, options, context.stop,
            [&](const fleet::ApplyResult& result) {
                posts.Post([dialog, result] { dialog->ShowResult(result); });
            },
            context.clock);
        // A device whose differences are gone by now (put back by hand) was written nothing.
        for (const fleet::DevicePlan& shown : plan.devices) {
            const bool stillDiffers =
                std::any_of(freshPlan.devices.begin(), freshPlan.devices.end(),
                            [&](const fleet::DevicePlan& d) {
                                return d.device == shown.device && !d.changes.empty();
                            });
            if (outcome.refused.empty() && !shown.changes.empty() && !stillDiffers) {
                const fleet::ApplyResult result{
                    shown.device, true, {}, "nothing to write: it holds the file's values now", {}};
                posts.Post([dialog, result] { dialog->ShowResult(result); });
            }
        }
        posts.Post([dialog, refused = outcome.refused] {
            dialog->running_ = false;
            if (refused.empty()) {
                dialog->SetItemText(res::IDC_PLAN_STATUS, QStringLiteral("Applied."));
                return;
            }
            QStringList reasons;
            for (const auto& r : refused) {
                reasons << QString::fromStdString(r);
            }
            dialog->SetItemText(res::IDC_PLAN_STATUS, QStringLiteral("Refused; nothing was sent."));
            ui::Prompts().ShowMessage(dialog, QStringLiteral("Apply Site File"),
                                      reasons.join(QLatin1Char('\n')), ui::MessageIcon::Error);
        });
    });
}

}  // namespace kora
