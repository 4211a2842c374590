/*
 * Turns the operator's choices into one firmware rollout and shows how it goes. Opening the dialog
 * fills the lists and picks defaults from the selection; changing the type or the receivers' file
 * rebuilds the table. Start checks the input, reads the files, asks for confirmation and then
 * starts two workers, one running the rollout and one sampling its progress. Both reach the table
 * through posted functions. A row's number in the table is also the device's index in the rollout,
 * so the rows must keep their order while running_ is set.
 */
#include "fleet/gui/RolloutDialog.h"

#include <QHeaderView>
#include <QTableView>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/SettingKeys.h"
#include "fleet/Rollout.h"
#include "resources/ResourceIds.h"
#include "ui/Prompts.h"
#include "upgrade/FirmwareFile.h"
#include "upgrade/FirmwareType.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

// The pause between two progress snapshots. The sampling worker looks at the ended flag once per
// pause, so it can outlast the rollout by about this long.
constexpr std::chrono::milliseconds kProgressEvery{200};

// The choices of the order list, in order.
constexpr struct {
    // UTF-8, shown in the list as it stands and in lower case inside the confirmation question.
    const char* text;
    fleet::RolloutOrder order;
} kOrders[] = {
    {"As given", fleet::RolloutOrder::kAsGiven},
    {"Receivers first", fleet::RolloutOrder::kReceiversFirst},
    {"Transmitters first", fleet::RolloutOrder::kTransmittersFirst},
};

// The title of the message boxes and of the confirmation.
const QString kCaption = QStringLiteral("Firmware Upgrade");
// Pairs of a title and a pattern separated by pipes, closed by two pipes.
const QString kFileFilter = QStringLiteral("Firmware Files (*.bin)|*.bin|All Files (*.*)|*.*||");

// The device's group id, or nothing when the setting is missing or does not fit 16 bits. Without
// the range check the cast would wrap: 65536 would become 0 and the device would count towards
// group 0.
std::optional<uint16_t> GroupOf(const fleet::InventoryDevice& device) {
    const auto id = device.Integer(settings::kGroupId);
    if (!id || *id < 0 || *id > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(*id);
}

// A count typed by the operator: empty is `empty`; else digits only, at most 9 of them.
std::optional<int> CountOf(const QString& typed, int empty) {
    const QString text = typed.trimmed();
    if (text.isEmpty()) {
        return empty;
    }
    // Nine digits reach 999999999 at most, which fits an int, so toInt below cannot overflow.
    // Signs and inner spaces are refused too: "-1" and "1 0" give nothing, while " 12 " is trimmed
    // and gives 12.
    if (text.size() > 9 ||
        std::any_of(text.begin(), text.end(), [](QChar c) { return c < u'0' || c > u'9'; })) {
        return std::nullopt;
    }
    return text.toInt();
}

// The waves as the operator confirms them: one line per device, wave by wave, with its kind
// when the run covers both, its group and why it did not start earlier.
QString WavesText(const std::vector<fleet::RolloutWave>& waves,
                  const std::vector<fleet::InventoryDevice>& devices,
                  const fleet::RolloutOptions& options, bool bothKinds) {
    // The waves hold indexes, not devices: `devices` and `options.groups` must both be in the
    // order the waves were planned with, and groups must have an entry for each device.
    QString text;
    for (size_t w = 0; w < waves.size(); ++w) {
        text += QStringLiteral("Wave %1%2:\n")
                    .arg(w + 1)
                    .arg(waves[w].canary ? QStringLiteral(" (canary group)") : QString());
        for (size_t k = 0; k < waves[w].devices.size(); ++k) {
            // k is the place within the wave, i the device's index in the whole run; waits goes by
            // k, groups and devices by i.
            const size_t i = waves[w].devices[k];
            const auto& group = options.groups[i];
            const QString name = QString::fromStdString(devices[i].Name());
            text += QStringLiteral("  ") + QString::fromStdString(FormatIpv4(devices[i].address));
            if (!name.isEmpty()) {
                text += QStringLiteral(" \u201c%1\u201d").arg(name);
            }
            if (bothKinds) {
                text += devices[i].kind == SetupKind::kTx ? QStringLiteral(", transmitter")
                                                          : QStringLiteral(", receiver");
            }
            text += group ? QStringLiteral(", group %1").arg(*group)
                          : QStringLiteral(", group not known (a group of its own)");
            // The waits list may be shorter than the wave's device list, so its size is checked
            // before its text; a device without a reason gets no colon.
            if (k < waves[w].waits.size() && !waves[w].waits[k].empty()) {
                text += QStringLiteral(": ") + QString::fromStdString(waves[w].waits[k]);
            }
            text += u'\n';
        }
    }
    return text;
}

}  // namespace

// Takes its own copy of the selection, which the table is rebuilt from whenever the type changes.
// `events` may be empty; it is tested before each call. The link is held by reference and must
// outlive the dialog.
RolloutDialog::RolloutDialog(Link& link, const Clock& clock,
                             std::vector<fleet::InventoryDevice> selected, EventSink events,
                             QWidget* parent)
    : ui::Dialog(res::IDD_ROLLOUT, clock, parent),
      link_(link),
      events_(std::move(events)),
      selected_(std::move(selected)) {
    OnClicked(res::IDC_RO_BROWSE, [this] { OnBnClickedBrowse(); });
    OnClicked(res::IDC_RO_RX_BROWSE, [this] { OnBnClickedBrowseRx(); });
    OnClicked(res::IDC_RO_START, [this] { OnBnClickedStart(); });
    OnClicked(res::IDC_RO_CANCEL, [this] { OnBnClickedCancel(); });
    OnSelEndOk(res::IDC_RO_TYPE, [this] {
        EnableRxFile();
        ShowDevicesOfType();
    });
    // The receivers' file decides whether the run covers both kinds, so typing or clearing it
    // changes the rows and not just the path.
    OnEditChange(res::IDC_RO_RX_FILE, [this] { ShowDevicesOfType(); });
}

// Shutdown comes first, while the members still exist: the workers and the functions they post
// hold a plain pointer to this dialog and use rows_ and events_.
RolloutDialog::~RolloutDialog() {
    Shutdown();
}

QTableView* RolloutDialog::Table() const {
    return ItemAs<QTableView>(res::IDC_RO_TABLE);
}

bool RolloutDialog::OnInitDialog() {
    // The type list is kFirmwareTypes: its first entry is the receivers'.
    for (const FirmwareTypeInfo& type : kFirmwareTypes) {
        // The position in the list is later used as the index into kFirmwareTypes, so the entries
        // must go in unsorted and none may be left out. The order list relies on kOrders in the
        // same way.
        ComboAddString(res::IDC_RO_TYPE, QString::fromUtf8(type.title));
    }
    const bool anyReceiver =
        std::any_of(selected_.begin(), selected_.end(),
                    [](const fleet::InventoryDevice& d) { return d.kind == SetupKind::kRx; });
    // One receiver in the selection is enough to start with the receivers' type; a selection of
    // transmitters alone starts with the second entry.
    ComboSetCurSel(res::IDC_RO_TYPE, anyReceiver ? 0 : 1);
    for (const auto& order : kOrders) {
        ComboAddString(res::IDC_RO_ORDER, QString::fromUtf8(order.text));
    }
    ComboSetCurSel(res::IDC_RO_ORDER, 0);
    // The order only says which kind goes first.
    const bool anyTransmitter =
        std::any_of(selected_.begin(), selected_.end(),
                    [](const fleet::InventoryDevice& d) { return d.kind == SetupKind::kTx; });
    // selected_ does not change after construction, so this is worked out once. It has to be set
    // before EnableRxFile and ShowDevicesOfType, which both depend on it.
    bothKinds_ = anyReceiver && anyTransmitter;
    EnableItem(res::IDC_RO_ORDER, bothKinds_);
    EnableRxFile();
    // Several devices of one room: by default they go one at a time, so the room keeps a
    // picture while the others upgrade.
    std::map<uint16_t, int> perGroup;
    bool sharedGroup = false;
    for (const auto& device : selected_) {
        if (const auto group = GroupOf(device)) {
            // Turns true at the second device of a group: groups 5, 7, 5 count 1, 1, 2 and the
            // limit starts as 1. Devices whose group is not known are not counted, so two of them
            // leave the field empty, which means no limit.
            sharedGroup |= ++perGroup[*group] > 1;
        }
    }
    SetItemText(res::IDC_RO_MAX_PER_GROUP, sharedGroup ? QStringLiteral("1") : QString());
    Table()->setModel(&rows_);
    Table()->setSelectionMode(QAbstractItemView::NoSelection);
    Table()->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ShowDevicesOfType();
    return true;
}

// The type is tested as well as the text because a path typed earlier stays in the disabled field;
// with a receivers' type chosen it must not turn the run into one of both kinds.
bool RolloutDialog::CoversBothKinds() const {
    const int chosen = ComboGetCurSel(res::IDC_RO_TYPE);
    return bothKinds_ && chosen >= 0 && kFirmwareTypes[chosen].transmitter &&
           !ItemText(res::IDC_RO_RX_FILE).trimmed().isEmpty();
}

void RolloutDialog::EnableRxFile() {
    const int chosen = ComboGetCurSel(res::IDC_RO_TYPE);
    // Reads running_, so SetRunning has to change the flag before it calls this.
    const bool offered =
        !running_ && bothKinds_ && chosen >= 0 && kFirmwareTypes[chosen].transmitter;
    for (int id : {res::IDC_RO_RX_FILE_LABEL, res::IDC_RO_RX_FILE, res::IDC_RO_RX_BROWSE}) {
        EnableItem(id, offered);
    }
}

void RolloutDialog::ShowDevicesOfType() {
    const int chosen = ComboGetCurSel(res::IDC_RO_TYPE);
    // During a run the rows must stay: results and progress arrive by row number, and a rebuilt
    // table would put them on other devices.
    if (running_ || chosen < 0) {
        return;
    }
    if (CoversBothKinds()) {
        // The image size is not known before the files are read, so it is 0 until Start sets the
        // real ones.
        rows_.Reset(selected_, 0);
        SetItemText(res::IDC_RO_STATUS,
                    QStringLiteral("All %1 devices selected: this type to the transmitters, "
                                   "the receivers' file to the receivers.")
                        .arg(selected_.size()));
        return;
    }
    const bool transmitter = kFirmwareTypes[chosen].transmitter;
    std::vector<fleet::InventoryDevice> devices;
    for (const auto& device : selected_) {
        // Compares two yes/no values: a transmitter type takes the transmitters, and a receivers'
        // type takes whatever is not kTx.
        if ((device.kind == SetupKind::kTx) == transmitter) {
            devices.push_back(device);
        }
    }
    rows_.Reset(std::move(devices), 0);
    SetItemText(res::IDC_RO_STATUS, QStringLiteral("%1 of the %2 devices selected take this type.")
                                        .arg(rows_.rowCount())
                                        .arg(selected_.size()));
}

// Locks the choices during a run and enables Cancel. The order list and the receivers' file have
// conditions of their own, so they are handled apart from the loop; a plain enable would open them
// for a selection of one kind.
void RolloutDialog::SetRunning(bool running) {
    running_ = running;
    for (int id : {res::IDC_RO_START, res::IDC_RO_BROWSE, res::IDC_RO_TYPE, res::IDC_RO_FILE,
                   res::IDC_RO_PARALLEL, res::IDC_RO_CANARY, res::IDC_RO_MAX_PER_GROUP,
                   res::IDC_RO_CANARY_PER_GROUP, res::IDC_RO_WINDOW}) {
        EnableItem(id, !running);
    }
    EnableItem(res::IDC_RO_ORDER, !running && bothKinds_);
    EnableRxFile();
    EnableItem(res::IDC_RO_CANCEL, running);
}

void RolloutDialog::OnBnClickedBrowse() {
    const QString path = ui::Prompts().OpenFile(this, kFileFilter);
    // An empty path leaves the file named before in place.
    if (!path.isEmpty()) {
        SetItemText(res::IDC_RO_FILE, path);
    }
}

void RolloutDialog::OnBnClickedBrowseRx() {
    const QString path = ui::Prompts().OpenFile(this, kFileFilter);
    if (!path.isEmpty()) {
        SetItemText(res::IDC_RO_RX_FILE, path);
    }
}

// Works in stages, each of which can return with nothing sent: check the rows, check the typed
// numbers and window, read the files, plan the waves, ask. Controls are locked and workers started
// only after the operator confirms.
void RolloutDialog::OnBnClickedStart() {
    const int chosen = ComboGetCurSel(res::IDC_RO_TYPE);
    if (chosen < 0 || rows_.rowCount() == 0) {
        ui::Prompts().ShowMessage(this, kCaption,
                                  QStringLiteral("None of the devices selected takes this type."),
                                  ui::MessageIcon::Warning);
        return;
    }
    fleet::RolloutOptions options;
    {
        const auto refuse = [this](const QString& text) {
            ui::Prompts().ShowMessage(this, kCaption, text, ui::MessageIcon::Warning);
        };
        // Zero stands for no limit here and for no canary per group below, so an empty field and a
        // typed 0 give the same run.
        const auto maxPerGroup = CountOf(ItemText(res::IDC_RO_MAX_PER_GROUP), 0);
        if (!maxPerGroup) {
            refuse(QStringLiteral("Max per group must be a whole number (empty or 0: no limit)."));
            return;
        }
        const auto canaryPerGroup = CountOf(ItemText(res::IDC_RO_CANARY_PER_GROUP), 0);
        if (!canaryPerGroup) {
            refuse(QStringLiteral("Canary per group must be a whole number (0: none)."));
            return;
        }
        const QString window = ItemText(res::IDC_RO_WINDOW).trimmed();
        // Left empty, options.window stays unset and the run is not tied to a time of day.
        if (!window.isEmpty()) {
            options.window = fleet::ParseRolloutWindow(window.toStdString());
            if (!options.window) {
                refuse(QStringLiteral("The window \u201c%1\u201d is not HH:MM-HH:MM (00:00 to "
                                      "23:59, the start not the end), for example 22:00-02:00.")
                           .arg(window));
                return;
            }
        }
        options.maxPerGroup = *maxPerGroup;
        options.canaryPerGroup = static_cast<size_t>(*canaryPerGroup);
        const int order = ComboGetCurSel(res::IDC_RO_ORDER);
        // With one kind selected the order list is disabled and has no say, so the order falls
        // back to as given.
        options.order =
            bothKinds_ && order >= 0 ? kOrders[order].order : fleet::RolloutOrder::kAsGiven;
    }
    // A run of both kinds: the chosen type to the transmitters, the receivers' file to the
    // receivers; Rollout takes one firmware per kind.
    const bool both = CoversBothKinds();
    // Entry 0 is the chosen type and entry 1, present only in a run of both, the receivers'
    // firmware. firmwareOf below refers to these positions.
    std::vector<fleet::RolloutFirmware> firmwares(both ? 2 : 1);
    firmwares[0].transmitter = kFirmwareTypes[chosen].transmitter;
    firmwares[0].firmwareType = kFirmwareTypes[chosen].code;
    firmwares[0].fileName = ItemTextUtf8(res::IDC_RO_FILE);
    if (both) {
        firmwares[1].transmitter = false;
        firmwares[1].firmwareType = kRxFirmware;
        firmwares[1].fileName = ItemTextUtf8(res::IDC_RO_RX_FILE);
    }
    // The files are read before the question, so an unreadable one is reported before the operator
    // confirms anything, and the sizes for the progress column are known.
    for (auto& firmware : firmwares) {
        std::string problem;
        if (!ReadFirmwareFile(firmware.fileName, firmware.image, problem)) {
            ui::Prompts().ShowMessage(this, kCaption, QString::fromStdString(problem),
                                      ui::MessageIcon::Error);
            return;
        }
    }
    // Zero or a negative number becomes one upload at a time.
    options.parallel = std::max(1, ItemInt(res::IDC_RO_PARALLEL));
    // Raised to 0 before the cast, as a negative count would turn into a huge size_t and make
    // every device a canary.
    options.canary = static_cast<size_t>(std::max(0, ItemInt(res::IDC_RO_CANARY)));

    std::vector<Ipv4> ips;
    std::vector<size_t> firmwareOf;
    std::vector<bool> transmitters;
    std::vector<int32_t> sizes;
    // Fills the lists side by side, entry i of each describing row i. A device skipped in one of
    // them would shift the firmware, group or size of all those after it.
    for (const auto& device : rows_.Devices()) {
        ips.push_back(device.address);
        options.macs.push_back(device.Mac());
        options.groups.push_back(GroupOf(device));
        const bool transmitter = device.kind == SetupKind::kTx;
        firmwareOf.push_back(both && !transmitter ? 1 : 0);
        transmitters.push_back(transmitter);
        // Uses the firmware index just pushed, so it has to follow that line.
        sizes.push_back(static_cast<int32_t>(firmwares[firmwareOf.back()].image.size()));
    }

    // The operator sees the waves as the rollout will start them, and nothing is sent
    // unless they go ahead.
    const auto waves = fleet::RolloutGroupWaves(ips.size(), options, {},
                                                both ? transmitters : std::vector<bool>{});
    const auto fileName = [&](size_t f) { return QString::fromStdString(firmwares[f].fileName); };
    QString question;
    if (both) {
        // Always finds an entry: options.order was taken from kOrders or is kAsGiven, which
        // kOrders holds too.
        const auto order = std::find_if(std::begin(kOrders), std::end(kOrders),
                                        [&](const auto& o) { return o.order == options.order; });
        question = QStringLiteral(
                       "Upgrade %1 devices with %2 to the transmitters and %3 to the "
                       "receivers, %4, %5 at once")
                       .arg(ips.size())
                       .arg(fileName(0), fileName(1), QString::fromUtf8(order->text).toLower())
                       .arg(options.parallel);
    } else {
        question = QStringLiteral("Upgrade %1 devices with %2, %3 at once")
                       .arg(ips.size())
                       .arg(fileName(0))
                       .arg(options.parallel);
    }
    if (options.maxPerGroup > 0) {
        question += QStringLiteral(", at most %1 of a group at once").arg(options.maxPerGroup);
    }
    if (options.canaryPerGroup > 0) {
        question +=
            QStringLiteral(", the first %1 of every group first").arg(options.canaryPerGroup);
    }
    if (options.window) {
        question += QStringLiteral(", starting devices only within %1")
                        .arg(QString::fromStdString(fleet::RolloutWindowText(*options.window)));
    }
    // WavesText gets the same options and device order as the planning call, so the indexes in the
    // waves name the right rows.
    question += QStringLiteral("?\n\n") + WavesText(waves, rows_.Devices(), options, both);
    if (ips.size() > 1 && options.parallel > 1) {
        question += QStringLiteral(
            "\nThe devices of a wave start together; each of the next wave starts as soon as "
            "its group allows (the waves are as if every device took the same time).");
    }
    if (!ui::Prompts().Confirm(this, kCaption, question)) {
        SetItemText(res::IDC_RO_STATUS, QStringLiteral("Not started; nothing was sent."));
        return;
    }
    // The same devices in the same order, but with real image sizes and with the progress and
    // results of an earlier run cleared.
    rows_.Reset(rows_.Devices(), std::move(sizes));
    SetRunning(true);
    const std::optional<fleet::RolloutWindow> window = options.window;

    // A new signal for each run, so that a Cancel of the previous run does not end this one. It is
    // replaced before StopWith and before the worker copies it; done later, Cancel would stop a
    // signal nobody watches.
    cancel_ = StopSignal();
    Workers().StopWith(cancel_);
    const ui::Poster posts = poster();
    fleet::RolloutCallbacks callbacks;
    // Keeps its own copy of the devices, so the event names the device of this run whatever the
    // table holds by then.
    callbacks.onEnded = [posts, dialog = this, devices = rows_.Devices()](
                            size_t index, const fleet::DeviceReport& report) {
        // The report is captured by value, since the posted function runs after this callback may
        // have returned.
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
    // Shared by both workers, so it lives until the later of them lets go. The firmwares are moved
    // in here; the fileName helper above refers to them and must not be called after this.
    auto rollout = std::make_shared<fleet::Rollout>(
        link_, ips, std::move(firmwares), std::move(firmwareOf), options, std::move(callbacks));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    SetItemText(res::IDC_RO_STATUS,
                rollout->InWindow()
                    ? QStringLiteral("Upgrading %1 devices\u2026").arg(ips.size())
                    : QStringLiteral("Waiting for the window %1 to open\u2026")
                          .arg(QString::fromStdString(fleet::RolloutWindowText(*window))));

    // The rows show every device's progress a few times a second while the rollout runs.
    Workers().Start([rollout, ended, posts, dialog = this](const ui::WorkerContext& context) {
        // Ends when the rollout has ended or when Sleep returns false, whichever is noticed first.
        while (!ended->load() && context.Sleep(kProgressEvery)) {
            posts.Post(
                [dialog, progress = rollout->Progress()] { dialog->rows_.SetProgress(progress); });
        }
    });
    Workers().Start(
        [rollout, ended, posts, cancel = cancel_, dialog = this](const ui::WorkerContext&) {
            // Returns when the run is over, and only then is the sampling worker told to stop.
            const fleet::RolloutSummary summary = rollout->Run(cancel);
            ended->store(true);
            posts.Post([dialog, summary, progress = rollout->Progress()] {
                // A last snapshot, because the sampling worker may have stopped before it saw the
                // final state.
                dialog->rows_.SetProgress(progress);
                dialog->SetRunning(false);
                using fleet::DeviceResult;
                QString text = QStringLiteral("%1 done, ").arg(summary.Count(DeviceResult::kDone));
                // Unverified devices are mentioned only when there are some: 5 done and 1 failed
                // reads "5 done, 1 failed, 0 cancelled, 0 not started".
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

// Only signals and returns. The controls stay locked until the rollout has returned and its last
// posted function calls SetRunning(false) and replaces this status text.
void RolloutDialog::OnBnClickedCancel() {
    cancel_.Stop();
    SetItemText(res::IDC_RO_STATUS, QStringLiteral("Cancelling\u2026"));
}

// Reads the results the table holds now, so it covers the latest run, and nothing once a change of
// type has rebuilt the rows. Unverified devices are left out.
std::vector<Ipv4> RolloutDialog::Upgraded() const {
    std::vector<Ipv4> done;
    for (size_t row = 0; row < static_cast<size_t>(rows_.rowCount()); ++row) {
        const auto& result = rows_.Result(row);
        if (result && result->result == fleet::DeviceResult::kDone) {
            done.push_back(rows_.Devices()[row].address);
        }
    }
    return done;
}

}  // namespace kora
