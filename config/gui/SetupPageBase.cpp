/*
 * Drives a setup page: the handlers keep the chosen entry, the entry whose settings are on
 * display, the status polling and the countdowns in step. Choosing a device stops polling, reads
 * the settings through a local event loop, shows them, records the entry as shown and lets polling
 * resume. ResumeStatusThread is the gate for that last step: it compares the chosen index with the
 * shown one and refuses while they differ. Update collects the wanted values on the UI thread,
 * writes them inside the same kind of loop and reads the device again when something was written.
 */
#include "config/gui/SetupPageBase.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "config/SettingKeys.h"
#include "config/SetupFormat.h"
#include "config/SetupUpdate.h"
#include "link/LinkError.h"
#include "ui/LocalLoop.h"
#include "ui/Prompts.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

// Pause between two looks at the busy count in WaitUpdates.
constexpr auto kWaitStep = 200ms;

// Update's row as the operator knows it, by its settings' label; a row without one is named
// as in the table.
const char* UpdateRowLabel(SetupKind kind, int row) {
    for (const UpdateRow& each : UpdateRows(kind)) {
        if (each.number == row) {
            // Only the row's first setting is asked for a label, so each row must have at least
            // one setting: front() on an empty list is undefined.
            const char* label = each.settings.front()->write.label;
            return label != nullptr ? label : each.name;
        }
    }
    return UpdateRowName(kind, row);
}

// This label belongs to the poller, so the binding is told to pass it over. An id of 0 gives an
// empty list, not a list holding control 0.
std::vector<int> PolledControls(const SetupPageBase::PageIds& ids) {
    return ids.txIpLabel != 0 ? std::vector<int>{ids.txIpLabel} : std::vector<int>{};
}

}  // namespace

// Members are built in the order the class declares them. countdowns_ keeps a reference to
// selector_, so selector_ has to stay declared before it.
SetupPageBase::SetupPageBase(int templateId, uint8_t kind, const PageIds& ids, Link& link,
                             DeviceInfoDb& db, const Clock& clock, UpgradeOpener openUpgrade)
    : ui::PropertyPage(templateId, clock),
      link_(link),
      db_(db),
      kind_(kind),
      ids_(ids),
      openUpgrade_(std::move(openUpgrade)),
      selector_(*this, ids.selector),
      binding_(*this, SetupKindOf(kind), ids.keptOnClear, PolledControls(ids)),
      poller_(*this, link, kind,
              {ids.lanStatus,
               ids.videoLock,
               ids.hdcp,
               ids.txIpLabel,
               {ids.update, ids.reboot, ids.upgrade, ids.factoryReset}}),
      countdowns_(
          *this, selector_, link, kind,
          {ids.update, ids.reboot, ids.upgrade, ids.factoryReset, ids.rebootDisablesAll},
          [this](Device& device, const StopSignal* stop) { return ReadSetup(device, stop); },
          [this](const RestartCountdowns::Ended& ended, const std::function<void()>& showReread) {
              CountdownEnded(ended, showReread);
          }) {
    OnSelEndOk(ids_.selector, [this] { OnSelEndOkSelector(); });
    OnClicked(ids_.update, [this] { OnBnClickedUpdate(); });
    OnClicked(ids_.reboot, [this] { OnBnClickedReboot(); });
    OnClicked(ids_.upgrade, [this] { OnBnClickedFirmwareUpgrade(); });
    OnClicked(ids_.factoryReset, [this] { OnBnClickedFactoryReset(); });
}

SetupPageBase::~SetupPageBase() {
    // Done in the body because poller_ and countdowns_ are still alive here; members are destroyed
    // only after it.
    StopWorkers();
    Shutdown();
}

bool SetupPageBase::OnInitDialog() {
    ui::PropertyPage::OnInitDialog();
    poller_.Reset();
    selector_.Forget();
    for (int id : {ids_.update, ids_.reboot, ids_.upgrade, ids_.factoryReset}) {
        EnableItem(id, false);
    }
    return true;
}

bool SetupPageBase::OnSetActive() {
    DeviceList fresh;
    db_.CopyDeviceList(kind_, &fresh);
    // An unchanged list keeps the fields and the shown entry, so coming back to the page simply
    // resumes polling. A changed list clears both, and nothing is polled until a device is chosen
    // again.
    if (selector_.Differs(fresh)) {
        if (!selector_.Empty()) {
            StopStatusThread();
        }
        // Countdowns of the old list run on; their entries are gone, so they show nothing.
        selector_.Take(std::move(fresh));
        ClearFields();
        countdowns_.ShowButtons();
    }
    // Must be set before the resume below, which returns at once while the page is inactive.
    active_ = true;
    ResumeStatusThread();
    return true;
}

bool SetupPageBase::OnKillActive() {
    // A hidden page does not poll; its countdowns run on.
    active_ = false;
    // active_ is already false, so a countdown that ends while the page is hidden cannot start
    // polling again.
    StopStatusThread();
    WaitUpdates();
    return true;
}

// With duplicate addresses the first entry wins. True means the device is listed, not that it was
// read: an entry already shown is not read again.
bool SetupPageBase::SelectDevice(const Ipv4& ip) {
    const DeviceList& devices = selector_.Devices();
    for (int i = 0; i < devices.count(); ++i) {
        if (devices.items[static_cast<size_t>(i)].deviceIp == ip) {
            ComboSetCurSel(ids_.selector, i);
            OnSelEndOkSelector();
            return true;
        }
    }
    return false;
}

void SetupPageBase::OnSelEndOkSelector() {
    const int sel = selector_.Chosen();
    // Choosing the entry already on display does not read it again.
    if (sel == selector_.Shown()) {
        return;
    }
    StopStatusThread();
    countdowns_.ShowButtons();
    if (!ReadAndShowSelected()) {
        return;  // the window is closing
    }
    // Set only after the read. When moving from entry 2 to entry 5, chosen is 5 and shown is still
    // 2 during the read, so a countdown ending meanwhile cannot start polling; from here both are
    // 5.
    selector_.SetShown(sel);
    ResumeStatusThread();
}

void SetupPageBase::OnBnClickedReboot() {
    // Polling is not resumed here: CountdownEnded does that once the device is free again.
    StopStatusThread();
    countdowns_.Start(false);
}

void SetupPageBase::OnBnClickedFactoryReset() {
    StopStatusThread();
    countdowns_.Start(true);
}

void SetupPageBase::OnBnClickedFirmwareUpgrade() {
    const DeviceInfo* entry = selector_.ChosenEntry();
    if (entry == nullptr) {
        return;
    }
    // Copied, so the address does not depend on the entry pointer while the dialog runs.
    const Ipv4 targetIp = entry->deviceIp;
    StopStatusThread();
    // Calling an empty std::function would throw.
    if (openUpgrade_) {
        openUpgrade_(targetIp);
    }
    ResumeStatusThread();
}

void SetupPageBase::StartStatusThread() {
    StopStatusThread();
    if (const DeviceInfo* entry = selector_.ChosenEntry()) {
        poller_.Start(entry->deviceIp);
    }
}

void SetupPageBase::StopStatusThread() {
    poller_.Stop();
}

void SetupPageBase::ResumeStatusThread() {
    const int sel = selector_.Chosen();
    if (!active_ || sel < 0 || sel != selector_.Shown() || poller_.RunCount() > 0 ||
        countdowns_.HoldSelected()) {
        return;
    }
    StartStatusThread();
}

void SetupPageBase::EndUpdate() {
    EnableItem(ids_.update, true);
    // Balances the increment in OnBnClickedUpdate; an Update path that skipped this would leave
    // WaitUpdates looping.
    updateBusyCount_.fetch_sub(1);
}

void SetupPageBase::WaitUpdates() {
    // Update runs on this thread in a local loop that takes no tab change, so this only
    // waits when a later change lets Update and leaving the page overlap.
    while (updateBusyCount_.load() > 0) {
        clock().SleepFor(kWaitStep);
    }
}

void SetupPageBase::StopWorkers() {
    poller_.Abandon();
    countdowns_.StopAll();
}

void SetupPageBase::CountdownEnded(const RestartCountdowns::Ended& ended,
                                   const std::function<void()>& showReread) {
    // The index alone is not enough: after the list is replaced, the same index can name another
    // device.
    if (selector_.StillShown(ended.generation, ended.index)) {
        // A rebooted device is addressed where it comes back, once the reboot went out; the
        // fields say where, as they are now.
        if (!ended.factoryReset && ended.commandDone) {
            // The new address has to be in the entry before ResumeStatusThread runs below, because
            // polling takes its address from there.
            if (const std::optional<Ipv4> takeOver = AddressAfterReboot()) {
                selector_.Entry(ended.index).deviceIp = *takeOver;
            }
        }
        if (showReread) {
            showReread();
        }
    }
    // Also runs when the ended countdown belonged to another entry; both calls go by the current
    // selection.
    countdowns_.ShowButtons();
    ResumeStatusThread();
}

bool SetupPageBase::ReadAndShowSelected() {
    const DeviceInfo* entry = selector_.ChosenEntry();
    if (entry == nullptr) {
        return true;
    }
    const Ipv4 ip = entry->deviceIp;
    std::function<void()> show;
    const ui::SequenceEnd end = ui::RunSequence([&](const StopSignal& stop) {
        Device device(link_, ip, SetupKindOf(kind_), stop);
        // Only the reading happens inside the sequence. The closure it returns touches the
        // controls and is run further down, after the sequence has ended.
        show = ReadSetup(device, &stop);
    });
    if (end == ui::SequenceEnd::CloseRequested) {
        return false;
    }
    if (show) {
        show();
    }
    return true;
}

void SetupPageBase::OnBnClickedUpdate() {
    const int sel = selector_.Chosen();
    if (selector_.ChosenEntry() == nullptr) {
        return;
    }
    // The rows compare with a copy: the settings may be re-read while the writes run.
    const SettingValues read = LastRead();
    const SettingValues wanted = binding_.Wanted(read);
    updateBusyCount_.fetch_add(1);
    // The local loop keeps handling events, so the disabled button is what keeps a second click
    // from starting another Update.
    EnableItem(ids_.update, false);
    // Every write goes to the entry's address, also after one changed the device's addressing.
    const Ipv4 ip = selector_.Entry(sel).deviceIp;
    const SetupKind kind = SetupKindOf(kind_);
    UpdateOutcome outcome;
    LinkError failure = LinkError::kNone;
    std::function<void()> show;
    const ui::SequenceEnd end = ui::RunSequence([&](const StopSignal& stop) {
        Device device(link_, ip, SetupKindOf(kind_), stop);
        outcome = RunUpdate(device, kind, read, wanted, &stop);
        if (outcome.Failed()) {
            // The failed write was this thread's last device call: its reason is still here.
            failure = LastLinkError();
        } else if (outcome.AnyWritten() && !outcome.stopped && !stop.Stopped()) {
            // Reached only when no row failed, at least one was written and nothing was stopped.
            show = ReadSetup(device, &stop);
        }
    });
    // Does not depend on how the sequence ended, so a name already sent is kept even if a later
    // row failed.
    if (outcome.nameSent) {
        // The device took the name as sent (cut to its field): the page's entry, the registry
        // and the selector follow.
        selector_.Rename(sel, *outcome.nameSent);
        db_.UpdateDeviceEntry(kind_, sel, &selector_.Entry(sel));
    }
    if (end == ui::SequenceEnd::Completed && show) {
        show();
    }
    // Comes before the message box, so the button and the busy count are not held while the
    // operator reads it.
    EndUpdate();
    if (end == ui::SequenceEnd::Completed && outcome.Failed()) {
        const QString text =
            QStringLiteral("Device Setting Update Is Failed!\n\nRow: %1\nReason: %2")
                .arg(QString::fromUtf8(UpdateRowLabel(kind, outcome.failedRow)),
                     QString::fromUtf8(LinkErrorText(failure)));
        ui::Prompts().ShowMessage(this, QStringLiteral("Update Result"), text,
                                  ui::MessageIcon::Error);
    }
}

void SetupPageBase::ShowSettings(const SettingValues& values) {
    const int sel = selector_.Chosen();
    DeviceInfo* entry = selector_.ChosenEntry();
    if (entry == nullptr) {
        return;
    }
    binding_.Show(values);
    SetItemTextUtf8(ids_.deviceIpLabel, FormatIpv4(entry->deviceIp));
    const auto name = values.find(settings::kDeviceName);
    // Null when the name was not read or its value has another type; the entry then keeps its
    // name.
    const DeviceText32* nameRead =
        name != values.end() ? std::get_if<DeviceText32>(&name->second) : nullptr;
    if (nameRead != nullptr && *nameRead != entry->deviceName) {
        selector_.Rename(sel, *nameRead);
    }
    // Looked up after the rename, so the label shows the new name.
    SetItemTextUtf8(ids_.nameLabel, SettingText(selector_.Entry(sel).deviceName));
}

void SetupPageBase::ClearFields() {
    const int labels[] = {ids_.nameLabel, ids_.deviceIpLabel, ids_.lanStatus, ids_.videoLock,
                          ids_.hdcp};
    for (int id : labels) {
        SetItemTextUtf8(id, kNotReadText);
    }
    binding_.Clear();
    // Makes the next choice count as new. If entry 0 was shown before the list changed, choosing
    // the new entry 0 would otherwise compare 0 with 0 and read nothing.
    selector_.SetShown(-1);
}

}  // namespace kora
