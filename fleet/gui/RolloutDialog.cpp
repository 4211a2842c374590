/*
 * Upgrades the firmware of the selected devices. The chosen type filters the selection into the
 * table; Start reads the file, takes the listed devices and the options, and hands one shared
 * Rollout to two workers: one runs it, the other samples its progress. The workers leave the rows
 * and controls alone and post closures that update them. Table rows, rollout indexes, addresses
 * and MACs share one order, so the list must stay as it is while running_ is set.
 */
#include "fleet/gui/RolloutDialog.h"

#include <QHeaderView>
#include <QTableView>

#include <atomic>
#include <chrono>
#include <memory>

#include "fleet/Rollout.h"
#include "resources/ResourceIds.h"
#include "ui/Prompts.h"
#include "upgrade/FirmwareFile.h"
#include "upgrade/FirmwareUpload.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kProgressEvery{200};

// The choices of the type list, in order.
struct FirmwareType {
    const char* text;
    bool transmitter;
    int32_t type;
};
// The combo box's selection is used directly as an index into this array, and OnInitDialog picks 0
// or 1 by position, so reordering the entries changes both.
constexpr FirmwareType kTypes[] = {
    {"Rx firmware", false, kRxFirmware},
    {"Tx firmware", true, kTxFirmware},
    {"Encoder firmware", true, kEncoderFirmware},
};

const QString kCaption = QStringLiteral("Firmware Upgrade");

}  // namespace

RolloutDialog::RolloutDialog(Link& link, const Clock& clock,
                             std::vector<fleet::InventoryDevice> selected, EventSink events,
                             QWidget* parent)
    : ui::Dialog(res::IDD_ROLLOUT, clock, parent),
      link_(link),
      events_(std::move(events)),
      selected_(std::move(selected)) {
    OnClicked(res::IDC_RO_BROWSE, [this] { OnBnClickedBrowse(); });
    OnClicked(res::IDC_RO_START, [this] { OnBnClickedStart(); });
    OnClicked(res::IDC_RO_CANCEL, [this] { OnBnClickedCancel(); });
    OnSelEndOk(res::IDC_RO_TYPE, [this] { ShowDevicesOfType(); });
}

RolloutDialog::~RolloutDialog() {
    // Called here because the members are destroyed before the base class's destructor runs, and
    // the workers' closures reach those members through a raw pointer to the dialog.
    Shutdown();
}

QTableView* RolloutDialog::Table() const {
    return ItemAs<QTableView>(res::IDC_RO_TABLE);
}

bool RolloutDialog::OnInitDialog() {
    for (const FirmwareType& type : kTypes) {
        ComboAddString(res::IDC_RO_TYPE, QString::fromUtf8(type.text));
    }
    const bool anyReceiver =
        std::any_of(selected_.begin(), selected_.end(),
                    [](const fleet::InventoryDevice& d) { return d.kind == SetupKind::kRx; });
    // One receiver in the selection is enough to start with the receiver type; otherwise the
    // transmitter's own firmware is chosen. The encoder type is never preset.
    ComboSetCurSel(res::IDC_RO_TYPE, anyReceiver ? 0 : 1);
    Table()->setModel(&rows_);
    Table()->setSelectionMode(QAbstractItemView::NoSelection);
    Table()->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ShowDevicesOfType();
    return true;
}

void RolloutDialog::ShowDevicesOfType() {
    const int chosen = ComboGetCurSel(res::IDC_RO_TYPE);
    // Results arrive by row index, so the list must not be rebuilt during a rollout. A negative
    // choice means no type is selected.
    if (running_ || chosen < 0) {
        return;
    }
    const bool transmitter = kTypes[chosen].transmitter;
    std::vector<fleet::InventoryDevice> devices;
    for (const auto& device : selected_) {
        // Transmitters match the two transmitter types, and every other kind matches the receiver
        // type. With 3 receivers and 2 transmitters selected, "Tx firmware" lists 2 and the status
        // says 2 of the 5.
        if ((device.kind == SetupKind::kTx) == transmitter) {
            devices.push_back(device);
        }
    }
    // No file has been read yet, so the image size is 0 until Start resets the rows again.
    rows_.Reset(std::move(devices), 0);
    SetItemText(res::IDC_RO_STATUS, QStringLiteral("%1 of the %2 devices selected take this type.")
                                        .arg(rows_.rowCount())
                                        .arg(selected_.size()));
}

// Cancel is enabled exactly when Start and the inputs are not, so the buttons cannot begin a
// second rollout during the first.
void RolloutDialog::SetRunning(bool running) {
    running_ = running;
    for (int id : {res::IDC_RO_START, res::IDC_RO_BROWSE, res::IDC_RO_TYPE, res::IDC_RO_FILE,
                   res::IDC_RO_PARALLEL, res::IDC_RO_CANARY}) {
        EnableItem(id, !running);
    }
    EnableItem(res::IDC_RO_CANCEL, running);
}

void RolloutDialog::OnBnClickedBrowse() {
    const QString path = ui::Prompts().OpenFile(
        this, QStringLiteral("Firmware Files (*.bin)|*.bin|All Files (*.*)|*.*||"));
    // An empty path leaves the file name already entered as it was.
    if (!path.isEmpty()) {
        SetItemText(res::IDC_RO_FILE, path);
    }
}

void RolloutDialog::OnBnClickedStart() {
    const int chosen = ComboGetCurSel(res::IDC_RO_TYPE);
    if (chosen < 0 || rows_.rowCount() == 0) {
        ui::Prompts().ShowMessage(this, kCaption,
                                  QStringLiteral("None of the devices selected takes this type."),
                                  ui::MessageIcon::Warning);
        return;
    }
    fleet::RolloutFirmware firmware;
    firmware.transmitter = kTypes[chosen].transmitter;
    firmware.firmwareType = kTypes[chosen].type;
    firmware.fileName = ItemTextUtf8(res::IDC_RO_FILE);
    std::string problem;
    // This comes before the rows or buttons change, so after a failed read the dialog is still
    // ready for another file.
    if (!ReadFirmwareFile(firmware.fileName, firmware.image, problem)) {
        ui::Prompts().ShowMessage(this, kCaption, QString::fromStdString(problem),
                                  ui::MessageIcon::Error);
        return;
    }
    fleet::RolloutOptions options;
    // Anything below 1 means one upload at a time. The canary count is raised to 0 before the
    // cast, since -1 as a size_t would become an enormous group.
    options.parallel = std::max(1, ItemInt(res::IDC_RO_PARALLEL));
    options.canary = static_cast<size_t>(std::max(0, ItemInt(res::IDC_RO_CANARY)));

    std::vector<Ipv4> ips;
    // Both lists are filled in one pass, so entry i of each belongs to table row i.
    for (const auto& device : rows_.Devices()) {
        ips.push_back(device.address);
        options.macs.push_back(device.Mac());
    }
    // Devices() returns a const reference, so Reset gets a copy and does not move the list out of
    // itself. It clears an earlier run's results and sets the size for the percentages; it has to
    // come before the firmware is moved into the rollout below.
    rows_.Reset(rows_.Devices(), static_cast<int32_t>(firmware.image.size()));
    SetRunning(true);
    SetItemText(res::IDC_RO_STATUS, QStringLiteral("Upgrading %1 devices\u2026").arg(ips.size()));

    // Each run gets its own signal, so a Cancel from an earlier run does not end this one.
    cancel_ = StopSignal();
    Workers().StopWith(cancel_);
    const ui::Poster posts = poster();
    fleet::RolloutCallbacks callbacks;
    // The device list is captured by value, so the event can still name its device by index
    // whatever the table holds when the closure runs.
    callbacks.onEnded = [posts, dialog = this, devices = rows_.Devices()](
                            size_t index, const fleet::DeviceReport& report) {
        posts.Post([dialog, devices, index, report] {
            dialog->rows_.SetResult(index, report);
            if (dialog->events_) {
                std::string detail =
                    "firmware upgrade: " + std::string(fleet::DeviceResultName(report.result));
                if (!report.reason.empty()) {
                    detail += ": " + report.reason;
                }
                dialog->events_(fleet::MakeEvent(devices[index], std::chrono::system_clock::now(),
                                                 fleet::EventKind::kAction, detail));
            }
        });
    };
    // Both workers hold the rollout and the flag through shared pointers, so these live until the
    // last worker lets go, in whichever order they finish.
    auto rollout = std::make_shared<fleet::Rollout>(link_, ips, std::move(firmware), options,
                                                    std::move(callbacks));
    auto ended = std::make_shared<std::atomic<bool>>(false);

    // The rows show every device's progress a few times a second while the rollout runs.
    Workers().Start([rollout, ended, posts, dialog = this](const ui::WorkerContext& context) {
        // The loop ends when the other worker sets the flag or when Sleep returns false. Progress
        // is sampled here on the worker, and the closure carries the copy.
        while (!ended->load() && context.Sleep(kProgressEvery)) {
            posts.Post(
                [dialog, progress = rollout->Progress()] { dialog->rows_.SetProgress(progress); });
        }
    });
    Workers().Start(
        [rollout, ended, posts, cancel = cancel_, dialog = this](const ui::WorkerContext&) {
            const fleet::RolloutSummary summary = rollout->Run(cancel);
            ended->store(true);
            // Progress is taken once more after Run has returned, because the sampler may stop
            // without having seen the last changes.
            posts.Post([dialog, summary, progress = rollout->Progress()] {
                dialog->rows_.SetProgress(progress);
                dialog->SetRunning(false);
                using fleet::DeviceResult;
                QString text = QStringLiteral("%1 done, ").arg(summary.Count(DeviceResult::kDone));
                // Unverified devices are named only if there are some: 3 done and 1 failed reads
                // "3 done, 1 failed, 0 cancelled, 0 not started".
                if (const size_t unverified = summary.Count(DeviceResult::kUnverified)) {
                    text += QStringLiteral("%1 unverified, ").arg(unverified);
                }
                text += QStringLiteral("%1 failed, %2 cancelled, %3 not started")
                            .arg(summary.Count(DeviceResult::kFailed))
                            .arg(summary.Count(DeviceResult::kCancelled))
                            .arg(summary.Count(DeviceResult::kNotStarted));
                if (summary.canaryFailed) {
                    text += QStringLiteral(" (the canary group failed)");
                }
                dialog->SetItemText(res::IDC_RO_STATUS, text);
            });
        });
}

void RolloutDialog::OnBnClickedCancel() {
    // This only raises the signal. The buttons change back, and this text is replaced, when the
    // running worker posts its summary.
    cancel_.Stop();
    SetItemText(res::IDC_RO_STATUS, QStringLiteral("Cancelling\u2026"));
}

std::vector<Ipv4> RolloutDialog::Upgraded() const {
    std::vector<Ipv4> done;
    for (size_t row = 0; row < static_cast<size_t>(rows_.rowCount()); ++row) {
        // Rows without a result yet are skipped, and so are unverified ones: only kDone counts.
        // The row number indexes results and devices alike.
        const auto& result = rows_.Result(row);
        if (result && result->result == fleet::DeviceResult::kDone) {
            done.push_back(rows_.Devices()[row].address);
        }
    }
    return done;
}

}  // namespace kora
