/*
 * Works out what a site file would change on the devices, shows it line by line, and applies or
 * saves exactly that. Opening the dialog starts a worker that reads the devices and builds the
 * plan, which ShowPlan then stores and displays. Applying runs on a worker too: each device's
 * result arrives through ShowResult, and a last closure ends the run. data_ is the plan both
 * buttons work on, and running_ keeps an apply from starting during a read or another apply.
 */
#include "fleet/gui/SitePlanDialog.h"

#include <QHeaderView>
#include <QStringList>
#include <QTableView>

#include <chrono>
#include <string>
#include <utility>

#include "common/TerminalText.h"
#include "fleet/SiteFile.h"
#include "resources/ResourceIds.h"
#include "ui/Prompts.h"

namespace kora {
namespace {

// The values are column positions and must follow the order of the header labels and of the items
// ShowPlan appends.
enum Column { kDevice, kChange, kResult };

// Labels and patterns alternate between single bars; the double bar ends the list.
const QString kPlanFilter = QStringLiteral("Plan Files (*.json)|*.json|All Files (*.*)|*.*||");

}  // namespace

SitePlanDialog::SitePlanDialog(Link& link, const Clock& clock, fleet::SiteFile site,
                               std::vector<fleet::InventoryDevice> devices, EventSink events,
                               QWidget* parent)
    : ui::Dialog(res::IDD_SITE_PLAN, clock, parent),
      link_(link),
      events_(std::move(events)),
      site_(std::move(site)),
      devices_(std::move(devices)) {
    OnClicked(res::IDC_PLAN_APPLY, [this] { OnBnClickedApply(); });
    OnClicked(res::IDC_PLAN_SAVE, [this] { OnBnClickedSavePlan(); });
}

SitePlanDialog::~SitePlanDialog() {
    // Must come before the members go: the workers' closures use the table, the plan and the event
    // sink through a raw dialog pointer.
    Shutdown();
}

bool SitePlanDialog::OnInitDialog() {
    table_.setHorizontalHeaderLabels(
        {QStringLiteral("Device"), QStringLiteral("Change"), QStringLiteral("Result")});
    auto* view = ItemAs<QTableView>(res::IDC_PLAN_TABLE);
    view->setModel(&table_);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Both stay off until ShowPlan has a plan to apply or save.
    EnableItem(res::IDC_PLAN_APPLY, false);
    EnableItem(res::IDC_PLAN_SAVE, false);
    ReadAndPlan();
    return true;
}

// The page's values may be minutes old: the plan is made from the devices as they read now,
// and its checks (the new addresses probed) run with it.
void SitePlanDialog::ReadAndPlan() {
    running_ = true;
    SetItemText(res::IDC_PLAN_STATUS, QStringLiteral("Reading the devices again\u2026"));
    // The site and the devices are copied into the closure, so the worker shares only the link
    // with the dialog.
    Workers().Start([link = &link_, posts = poster(), dialog = this, site = site_,
                     devices = devices_](const ui::WorkerContext& context) {
        const fleet::ApplyOptions options;
        // The plan is made twice. This first one, from the values at hand, only tells
        // ReadPlannedAgain which devices to read; the one shown is made from the fresh reads, and
        // so are the addresses to probe.
        const fleet::SitePlan cached = fleet::MakePlan(site, devices, fleet::Selection{});
        std::vector<fleet::InventoryDevice> fresh = fleet::ReadPlannedAgain(
            *link, cached, devices, options.parallel, context.stop, context.clock);
        fleet::SitePlan plan = fleet::MakePlan(site, fresh, fleet::Selection{});
        const std::vector<Ipv4> answering =
            fleet::AddressesAnswering(*link, fleet::NewAddresses(plan, fresh), context.stop);
        fleet::PlanData data = fleet::PlanDataOf(
            plan, site, fresh, answering, fleet::FormatTime(std::chrono::system_clock::now()));
        // The closure is mutable because its captures would otherwise be const, and the moves into
        // ShowPlan would copy.
        posts.Post([dialog, fresh = std::move(fresh), plan = std::move(plan),
                    data = std::move(data)]() mutable {
            dialog->ShowPlan(std::move(fresh), std::move(plan), std::move(data));
        });
    });
}

void SitePlanDialog::ShowPlan(std::vector<fleet::InventoryDevice> fresh, fleet::SitePlan plan,
                              fleet::PlanData data) {
    running_ = false;
    // The plan refers to devices by their index in the list it was made from, so the fresh list
    // has to be stored along with it.
    devices_ = std::move(fresh);
    plan_ = std::move(plan);
    lines_ = fleet::PlanLines(data, true);
    // One table row per line, in order: ShowResult relies on table row i being lines_[i].
    for (const fleet::PlanLine& line : lines_) {
        table_.appendRow({new QStandardItem(QString::fromStdString(line.device)),
                          new QStandardItem(QString::fromStdString(line.what)),
                          new QStandardItem()});
    }
    // Both values are taken before data is moved away below.
    const std::vector<std::string> problems = data.Problems();
    const bool differs = data.Changing() > 0;
    data_ = std::move(data);
    // Applying needs at least one difference and no failed check. Saving is possible either way,
    // also for a plan that a check refuses.
    EnableItem(res::IDC_PLAN_APPLY, differs && problems.empty());
    EnableItem(res::IDC_PLAN_SAVE, true);
    SetItemText(res::IDC_PLAN_STATUS,
                !problems.empty()
                    ? QStringLiteral("A check refuses this plan: nothing can be applied.")
                : differs ? QStringLiteral("Apply writes the plan shown.")
                          : QStringLiteral("Nothing differs."));
}

void SitePlanDialog::ShowResult(fleet::ApplyResult result) {
    const QString text =
        QString::fromStdString((result.ok ? "done: " : "failed: ") + Printable(result.detail));
    // Here result.device is still an index into the plan's devices. Every line of that device gets
    // the text, so a device with three changes shows its result three times.
    for (size_t row = 0; row < lines_.size(); ++row) {
        if (lines_[row].devicePlan == result.device) {
            table_.setItem(static_cast<int>(row), kResult, new QStandardItem(text));
        }
    }
    // The page knows the device by its index among its own devices.
    result.device = plan_.devices[result.device].device;
    if (events_) {
        events_(fleet::MakeEvent(devices_[result.device], std::chrono::system_clock::now(),
                                 fleet::EventKind::kAction,
                                 "apply site file: " + text.toStdString()));
    }
    results_.push_back(std::move(result));
}

void SitePlanDialog::OnBnClickedApply() {
    // Nothing happens without a plan or while a worker is busy, even if this is called other than
    // by the button.
    if (!data_ || running_) {
        return;
    }
    running_ = true;
    refused_.clear();
    // Only ShowPlan turns the button on, so after one apply it stays off, whether the plan was
    // refused or not.
    EnableItem(res::IDC_PLAN_APPLY, false);
    SetItemText(res::IDC_PLAN_STATUS, QStringLiteral("Applying\u2026"));
    // The plan is copied, so Save Plan can go on reading data_ during the apply.
    Workers().Start([link = &link_, posts = poster(), dialog = this,
                     data = *data_](const ui::WorkerContext& context) {
        // Exactly the plan shown: a device that reads otherwise by now refuses it whole.
        fleet::ApplyOptions options;
        options.verify = true;
        const fleet::ApplyOutcome outcome = fleet::ApplyPlan(
            *link, data, options, context.stop,
            [&](const fleet::ApplyResult& result) {
                // The result is captured by value, since the closure may run after the callback's
                // reference has ended.
                posts.Post([dialog, result] { dialog->ShowResult(result); });
            },
            context.clock);
        // Posted once ApplyPlan has returned, thus after the posts of the single results.
        posts.Post([dialog, refused = outcome.refused] {
            dialog->running_ = false;
            dialog->refused_ = refused;
            // Empty means only that the plan was not refused as a whole; a single device may still
            // have failed, which its own lines show.
            if (refused.empty()) {
                dialog->SetItemText(res::IDC_PLAN_STATUS, QStringLiteral("Applied."));
                return;
            }
            QStringList reasons;
            for (const auto& r : refused) {
                reasons << QString::fromStdString(Printable(r));
            }
            dialog->SetItemText(res::IDC_PLAN_STATUS, QStringLiteral("Refused; nothing was sent."));
            ui::Prompts().ShowMessage(dialog, QStringLiteral("Apply Site File"),
                                      reasons.join(QLatin1Char('\n')), ui::MessageIcon::Error);
        });
    });
}

void SitePlanDialog::OnBnClickedSavePlan() {
    if (!data_) {
        return;
    }
    const QString path = ui::Prompts().SaveFile(this, kPlanFilter);
    // An empty path means the user cancelled, which is no error and gets no message.
    if (path.isEmpty()) {
        return;
    }
    std::string problem;
    if (!fleet::WritePlanFile(path.toStdString(), *data_, &problem)) {
        ui::Prompts().ShowMessage(this, QStringLiteral("Save Plan"),
                                  QString::fromStdString(Printable(problem)),
                                  ui::MessageIcon::Error);
    }
}

}  // namespace kora
