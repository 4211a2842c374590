#include "config/gui/SetupPageBase.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "common/DeviceText.h"
#include "common/HexDigit.h"
#include "config/SetupFormat.h"
#include "config/gui/SetupPageJobs.h"
#include "link/LinkError.h"
#include "ui/LocalLoop.h"
#include "ui/Prompts.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopStep = 200ms;

QString DeviceText(const DeviceText32& text) {
    return QString::fromStdString(DecodeDeviceText(text.data(), text.size()));
}

// The usual decimal conversion: leading blanks, an optional sign, digits up to the first
// other character; 0 when there are none.
long DecimalPrefix(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

// The countdown buttons' own texts, shown while no countdown of theirs runs.
const char* CountdownButtonText(bool factoryReset) {
    return factoryReset ? "Factory Reset" : "Reboot";
}

}  // namespace

SetupPageBase::SetupPageBase(int templateId, uint8_t kind, const PageIds& ids, Link& link,
                             DeviceInfoDb& db, const Clock& clock, UpgradeOpener openUpgrade)
    : ui::PropertyPage(templateId, clock),
      link_(link),
      db_(db),
      kind_(kind),
      ids_(ids),
      openUpgrade_(std::move(openUpgrade)) {
    OnSelEndOk(ids_.selector, [this] { OnSelEndOkSelector(); });
    OnClicked(ids_.reboot, [this] { OnBnClickedReboot(); });
    OnClicked(ids_.upgrade, [this] { OnBnClickedFirmwareUpgrade(); });
    OnClicked(ids_.factoryReset, [this] { OnBnClickedFactoryReset(); });
    OnClicked(ids_.dhcp, [this] { dhcpClicked_ = true; });
}

SetupPageBase::~SetupPageBase() {
    StopWorkers();
    Shutdown();
}

bool SetupPageBase::DeviceListChanged(const DeviceList& shown, const DeviceList& fresh) {
    if (shown.count() == 0 || shown.count() != fresh.count()) {
        return true;
    }
    for (int i = 0; i < shown.count(); ++i) {
        const DeviceInfo& a = shown.items[static_cast<size_t>(i)];
        const DeviceInfo& b = fresh.items[static_cast<size_t>(i)];
        if (a.deviceName != b.deviceName || a.deviceIp != b.deviceIp ||
            a.infoWord1 != b.infoWord1) {
            return true;
        }
    }
    return false;
}

MacAddress SetupPageBase::MacFromText(const std::string& text) {
    MacAddress mac{};
    for (size_t i = 0; i < mac.size(); ++i) {
        const auto digit = [&text](size_t at) {
            return at < text.size() ? HexDigitValue(static_cast<uint8_t>(text[at])) : 0;
        };
        mac[i] = static_cast<uint8_t>(digit(2 * i) * 16 + digit(2 * i + 1));
    }
    return mac;
}

bool SetupPageBase::OnSetActive() {
    DeviceList fresh;
    db_.CopyDeviceList(kind_, &fresh);
    if (DeviceListChanged(devices_, fresh)) {
        ComboReset(ids_.selector);
        if (devices_.count() > 0) {
            StopStatusThread();
        }
        // Countdowns of the old list run on; their entries are gone, so they show nothing.
        devices_ = std::move(fresh);
        ++listGeneration_;
        for (const DeviceInfo& entry : devices_.items) {
            ComboAddString(ids_.selector, DeviceText(entry.deviceName));
        }
        ComboSetCurSel(ids_.selector, -1);
        ClearFields();
        ShowCountdownButtons();
    }
    active_ = true;
    ResumeStatusThread();
    return true;
}

bool SetupPageBase::OnKillActive() {
    // A hidden page does not poll; its countdowns run on.
    active_ = false;
    StopStatusThread();
    WaitUpdates();
    return true;
}

void SetupPageBase::OnSelEndOkSelector() {
    const int sel = ComboGetCurSel(ids_.selector);
    if (sel == selectedIndex_) {
        return;
    }
    StopStatusThread();
    ShowCountdownButtons();
    if (!ReadAndShowSelected()) {
        return;  // the window is closing
    }
    selectedIndex_ = sel;
    ResumeStatusThread();
}

void SetupPageBase::OnBnClickedReboot() {
    StopStatusThread();
    StartCountdown(false);
}

void SetupPageBase::OnBnClickedFactoryReset() {
    StopStatusThread();
    StartCountdown(true);
}

void SetupPageBase::OnBnClickedFirmwareUpgrade() {
    const DeviceInfo* entry = SelectedEntry();
    if (entry == nullptr) {
        return;
    }
    const Ipv4 targetIp = entry->deviceIp;
    StopStatusThread();
    if (openUpgrade_) {
        openUpgrade_(targetIp);
    }
    ResumeStatusThread();
}

void SetupPageBase::StartStatusThread() {
    StopStatusThread();
    const DeviceInfo* entry = SelectedEntry();
    if (entry == nullptr) {
        return;
    }
    statusToken_ = StopSignal();
    // Counted for the thread as it is started, so a stop that comes before the thread runs
    // still finds it.
    statusRunCount_.fetch_add(1);
    WorkerJob job;
    job.ip = entry->deviceIp;
    job.token = statusToken_;
    job.poster = poster();
    Workers().Start([this, job](const ui::WorkerContext& context) { StatusThread(context, job); });
}

void SetupPageBase::ResumeStatusThread() {
    const int sel = ComboGetCurSel(ids_.selector);
    if (!active_ || sel < 0 || sel != selectedIndex_ || statusRunCount_.load() > 0 ||
        ChosenCountdown(false) != nullptr || ChosenCountdown(true) != nullptr) {
        return;
    }
    StartStatusThread();
}

void SetupPageBase::StopStatusThread() {
    statusToken_.Stop();
    while (statusRunCount_.load() > 0) {
        statusRunCount_.fetch_sub(1);
        clock().SleepFor(kStopStep);
    }
}

void SetupPageBase::EndUpdate() {
    EnableItem(ids_.update, true);
    updateBusyCount_.fetch_sub(1);
}

void SetupPageBase::WaitUpdates() {
    // Update runs on this thread in a local loop that takes no tab change, so this only
    // waits when a later change lets Update and leaving the page overlap.
    while (updateBusyCount_.load() > 0) {
        clock().SleepFor(kStopStep);
    }
}

void SetupPageBase::StopWorkers() {
    statusToken_.Stop();
    for (Countdown& c : countdowns_) {
        c.token.Stop();
    }
}

void SetupPageBase::StartCountdown(bool factoryReset) {
    const DeviceInfo* entry = SelectedEntry();
    if (entry == nullptr) {
        return;
    }
    Countdown countdown;
    countdown.id = ++nextCountdownId_;
    countdown.factoryReset = factoryReset;
    countdown.generation = listGeneration_;
    countdown.index = ComboGetCurSel(ids_.selector);
    countdown.text = CountdownButtonText(factoryReset);
    countdown.commandDone = std::make_shared<std::atomic<bool>>(false);
    countdowns_.push_back(countdown);
    DisableForCountdown(factoryReset);

    WorkerJob job;
    job.ip = entry->deviceIp;
    job.token = countdown.token;
    job.poster = poster();
    job.countdownId = countdown.id;
    job.factoryReset = factoryReset;
    job.commandDone = countdown.commandDone;
    Workers().Start(
        [this, job](const ui::WorkerContext& context) { CountdownThread(context, job); });
}

void SetupPageBase::DisableForCountdown(bool factoryReset) {
    const bool all = factoryReset || ids_.rebootDisablesAll;
    for (int id : {ids_.update, ids_.reboot, ids_.upgrade, ids_.factoryReset}) {
        if (all || id == ids_.update || id == ids_.reboot) {
            EnableItem(id, false);
        }
    }
}

void SetupPageBase::ShowCountdownText(int id, const std::string& text) {
    const auto it = std::find_if(countdowns_.begin(), countdowns_.end(),
                                 [id](const Countdown& c) { return c.id == id; });
    if (it == countdowns_.end()) {
        return;
    }
    it->text = text;
    if (ChosenCountdown(it->factoryReset) == &*it) {
        SetItemTextUtf8(it->factoryReset ? ids_.factoryReset : ids_.reboot, text);
    }
}

const SetupPageBase::Countdown* SetupPageBase::ChosenCountdown(bool factoryReset) const {
    const int sel = ComboGetCurSel(ids_.selector);
    if (sel < 0) {
        return nullptr;
    }
    for (const Countdown& c : countdowns_) {
        if (c.factoryReset == factoryReset && c.generation == listGeneration_ && c.index == sel) {
            return &c;
        }
    }
    return nullptr;
}

void SetupPageBase::ShowCountdownButtons() {
    for (bool factoryReset : {false, true}) {
        const Countdown* running = ChosenCountdown(factoryReset);
        SetItemTextUtf8(factoryReset ? ids_.factoryReset : ids_.reboot,
                        running != nullptr ? running->text : CountdownButtonText(factoryReset));
        if (running != nullptr) {
            DisableForCountdown(factoryReset);
        }
    }
}

void SetupPageBase::EndCountdown(int id, const std::function<void()>& showReread) {
    const auto it = std::find_if(countdowns_.begin(), countdowns_.end(),
                                 [id](const Countdown& c) { return c.id == id; });
    if (it == countdowns_.end()) {
        return;
    }
    const Countdown countdown = *it;
    countdowns_.erase(it);
    if (StillShown(countdown.generation, countdown.index)) {
        // A rebooted device is addressed where it comes back, once the reboot went out; the
        // fields say where, as they are now.
        if (!countdown.factoryReset && countdown.commandDone->load()) {
            if (const std::optional<Ipv4> takeOver = AddressAfterReboot()) {
                devices_.items[static_cast<size_t>(countdown.index)].deviceIp = *takeOver;
            }
        }
        if (showReread) {
            showReread();
        }
    }
    ShowCountdownButtons();
    ResumeStatusThread();
}

bool SetupPageBase::StillShown(int generation, int index) const {
    return generation == listGeneration_ && index == ComboGetCurSel(ids_.selector) &&
           index == selectedIndex_;
}

DeviceInfo* SetupPageBase::SelectedEntry() {
    const int sel = ComboGetCurSel(ids_.selector);
    if (sel < 0 || sel >= devices_.count()) {
        return nullptr;
    }
    return &devices_.items[static_cast<size_t>(sel)];
}

bool SetupPageBase::ReadAndShowSelected() {
    const DeviceInfo* entry = SelectedEntry();
    if (entry == nullptr) {
        return true;
    }
    const Ipv4 ip = entry->deviceIp;
    std::function<void()> show;
    const ui::SequenceEnd end = ui::RunSequence([&](const StopSignal& stop) {
        DeviceCommands commands(link_, &stop);
        LinkSetupCommands device(commands, ip, kind_);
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

void SetupPageBase::RunUpdate(const UpdateWrite& write) {
    const int sel = ComboGetCurSel(ids_.selector);
    if (sel < 0 || sel >= devices_.count()) {
        return;
    }
    updateBusyCount_.fetch_add(1);
    EnableItem(ids_.update, false);
    // Every write goes to the entry's address, also after one changed the device's addressing.
    const Ipv4 ip = devices_.items[static_cast<size_t>(sel)].deviceIp;
    UpdateOutcome outcome;
    LinkError failure = LinkError::kNone;
    std::function<void()> show;
    const ui::SequenceEnd end = ui::RunSequence([&](const StopSignal& stop) {
        DeviceCommands commands(link_, &stop);
        LinkSetupCommands device(commands, ip, kind_);
        outcome = write(device, &stop);
        if (outcome.Failed()) {
            // The failed write was this thread's last device call: its reason is still here.
            failure = LastLinkError();
        } else if (outcome.AnyWritten() && !outcome.stopped && !stop.Stopped()) {
            show = ReadSetup(device, &stop);
        }
    });
    if (outcome.nameSent) {
        // The device took the name as sent (cut to its field): the page's entry, the registry
        // and the selector follow.
        DeviceInfo& entry = devices_.items[static_cast<size_t>(sel)];
        entry.deviceName = *outcome.nameSent;
        db_.UpdateDeviceEntry(kind_, sel, &entry);
        ComboDeleteString(ids_.selector, sel);
        ComboInsertString(ids_.selector, sel, DeviceText(entry.deviceName));
        ComboSetCurSel(ids_.selector, sel);
    }
    if (end == ui::SequenceEnd::Completed && show) {
        show();
    }
    EndUpdate();
    if (end == ui::SequenceEnd::Completed && outcome.Failed()) {
        const QString text =
            QStringLiteral("Device Setting Update Is Failed!\n\nRow: %1\nReason: %2")
                .arg(QString::fromUtf8(UpdateRowLabel(outcome.failedRow)),
                     QString::fromUtf8(LinkErrorText(failure)));
        ui::Prompts().ShowMessage(this, QStringLiteral("Update Result"), text,
                                  ui::MessageIcon::Error);
    }
}

void SetupPageBase::TakeNameRead(const std::optional<DeviceText32>& nameRead, int nameLabel) {
    const int sel = ComboGetCurSel(ids_.selector);
    DeviceInfo* entry = SelectedEntry();
    if (entry == nullptr) {
        return;
    }
    if (nameRead && *nameRead != entry->deviceName) {
        entry->deviceName = *nameRead;
        ComboDeleteString(ids_.selector, sel);
        ComboInsertString(ids_.selector, sel, DeviceText(entry->deviceName));
        ComboSetCurSel(ids_.selector, sel);
    }
    SetItemText(nameLabel, DeviceText(entry->deviceName));
}

void SetupPageBase::ShowNumber(int id, std::optional<int64_t> value) {
    SetItemText(id, value ? QString::number(*value) : QString());
}

std::optional<uint16_t> SetupPageBase::NumberFrom(int id, bool wasRead) const {
    const std::string text = ItemTextUtf8(id);
    if (!wasRead && text.empty()) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(DecimalPrefix(text) & 0xFFFF);
}

void SetupPageBase::ShowText(int id, const std::optional<DeviceText32>& text) {
    SetItemText(id, text ? DeviceText(*text) : QString::fromUtf8(kNotReadText));
}

void SetupPageBase::ShowName(int id, const std::optional<DeviceText32>& name) {
    SetItemText(id, name ? DeviceText(*name) : QString());
}

std::optional<std::string> SetupPageBase::NameFrom(int id, bool wasRead) const {
    std::string text = ItemTextUtf8(id);
    if (!wasRead && text.empty()) {
        return std::nullopt;
    }
    return text;
}

void SetupPageBase::ShowAddresses(const int (&ids)[3], const std::optional<IpSetup>& setup) {
    if (!setup) {
        for (int id : ids) {
            ClearAddress(id);
        }
        return;
    }
    SetAddress(ids[0], setup->ipAddress);
    SetAddress(ids[1], setup->netmask);
    SetAddress(ids[2], setup->gateway);
}

std::optional<IpSetup> SetupPageBase::AddressesFrom(const int (&ids)[3], bool wasRead) const {
    const bool blank =
        std::all_of(std::begin(ids), std::end(ids), [this](int id) { return IsAddressBlank(id); });
    if (!wasRead && blank) {
        return std::nullopt;
    }
    return IpSetup{Address(ids[0]), Address(ids[1]), Address(ids[2])};
}

void SetupPageBase::ShowMac(int id, const std::optional<MacAddress>& mac) {
    SetItemTextUtf8(id, mac ? FormatMac(*mac) : std::string());
}

std::optional<MacAddress> SetupPageBase::MacFrom(int id, bool wasRead) const {
    const std::string text = ItemTextUtf8(id);
    if (!wasRead && text.empty()) {
        return std::nullopt;
    }
    return MacFromText(text);
}

void SetupPageBase::ShowDhcp(int id, std::optional<int> mode) {
    CheckItem(id, mode && DhcpChecked(*mode));
    dhcpClicked_ = false;
}

std::optional<int> SetupPageBase::DhcpFrom(int id, std::optional<int> read) const {
    const bool checked = IsItemChecked(id);
    if (read) {
        // A box showing the mode read unchanged keeps that mode, whatever its number.
        return checked == DhcpChecked(*read) ? *read : DhcpValue(checked);
    }
    return dhcpClicked_ ? std::optional<int>(DhcpValue(checked)) : std::nullopt;
}

void SetupPageBase::ValueCombo::Reset(SetupPageBase& page, bool selectFirst) {
    Fill(page, list_.Items());
    page.ComboSetCurSel(id_, selectFirst ? 0 : -1);
}

void SetupPageBase::ValueCombo::Show(SetupPageBase& page, std::optional<int64_t> value) {
    const std::vector<ListItem> items = ItemsShowing(list_, value);
    Fill(page, items);
    page.ComboSetCurSel(id_, SelectionFor(items, value).value_or(-1));
}

std::optional<int64_t> SetupPageBase::ValueCombo::Value(const SetupPageBase& page) const {
    const int sel = page.ComboGetCurSel(id_);
    if (sel < 0 || sel >= static_cast<int>(items_.size())) {
        return std::nullopt;
    }
    return items_[static_cast<size_t>(sel)].value;
}

void SetupPageBase::ValueCombo::Fill(SetupPageBase& page, const std::vector<ListItem>& items) {
    if (items == items_ && page.ComboCount(id_) == static_cast<int>(items.size())) {
        return;
    }
    page.ComboReset(id_);
    for (const ListItem& item : items) {
        page.ComboAddString(id_, QString::fromStdString(item.text));
    }
    items_ = items;
}

}  // namespace kora
