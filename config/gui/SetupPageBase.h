#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "config/SetupCommands.h"
#include "config/SetupMappings.h"
#include "config/SetupUpdate.h"
#include "discovery/DeviceRegistry.h"
#include "link/Link.h"
#include "ui/PropertyPage.h"

namespace kora {

// What the Tx and Rx Setup pages share: the device selector fed from a copy of one registry
// list, the status thread with its run counter, the reboot and factory-reset countdowns, the
// settings read and Update run in the local event loop, and the helpers that show a value
// only when it was read. Each page keeps its own controls and mappings.
//
// Threads: everything here runs on the UI thread except the workers, which address their
// device by their own copy of its address and change controls only through posted closures.
// A worker posts with its own token, so once stopped nothing it posted still shows.
//
// A countdown runs to its end once its command went out, whether the page is left or another
// device is chosen meanwhile: the device reboots or resets all the same, and what follows
// (the address it comes back at, the re-read after a reset) belongs to that device. Only
// closing the window stops it. While a device has a countdown running, its page does not
// poll it.
class SetupPageBase : public ui::PropertyPage {
public:
    // The controls both pages have, by id (txIpLabel 0 when the page has none).
    struct PageIds {
        int selector;
        int update;
        int reboot;
        int upgrade;
        int factoryReset;
        int lanStatus;
        int videoLock;
        int hdcp;
        int txIpLabel;
        int nameEdit;
        int dhcp;
        // A reboot disables all four buttons, or only Update and Reboot.
        bool rebootDisablesAll;
    };

    // Runs the upgrade dialog of the page's kind for the device at `targetIp`; the dialog
    // belongs to another layer, so the program hands the page this.
    using UpgradeOpener = std::function<void(const Ipv4& targetIp)>;

    SetupPageBase(int templateId, uint8_t kind, const PageIds& ids, Link& link, DeviceInfoDb& db,
                  const Clock& clock, UpgradeOpener openUpgrade);
    ~SetupPageBase() override;

    bool OnSetActive() override;
    bool OnKillActive() override;

    // Selection end-OK in the device selector: reads and shows the chosen device.
    void OnSelEndOkSelector();
    void OnBnClickedReboot();
    void OnBnClickedFactoryReset();
    void OnBnClickedFirmwareUpgrade();

    // The status thread of the selected device: stop (count the run counter down, 200 ms a
    // step) and start (stop first). The stopped thread makes no further exchange and writes
    // no control, even when a new one has raised the counter again.
    void StartStatusThread();
    void StopStatusThread();
    void EndUpdate();
    void WaitUpdates();

    // True when the page's copy and a fresh copy differ in count or, entry by entry, in
    // deviceName, deviceIp or infoWord1; an empty copy always counts as changed.
    static bool DeviceListChanged(const DeviceList& shown, const DeviceList& fresh);
    // A MAC address text read as six bytes of digit pairs; missing digits count as 0.
    static MacAddress MacFromText(const std::string& text);

    // For tests and the window: the state the handlers work on.
    const DeviceList& Devices() const { return devices_; }
    int SelectedIndex() const { return selectedIndex_; }
    int StatusRunCount() const { return statusRunCount_.load(); }
    int UpdateBusyCount() const { return updateBusyCount_.load(); }

protected:
    // Between a record's fields and the 64-bit values the number edits and lists work in.
    template <class T>
    static std::optional<T> As(std::optional<int64_t> value) {
        return value ? std::optional<T>(static_cast<T>(*value)) : std::nullopt;
    }
    template <class T>
    static std::optional<int64_t> Wide(const std::optional<T>& value) {
        return value ? std::optional<int64_t>(*value) : std::nullopt;
    }

    // Reads the settings of the device behind `device` (worker thread, touches no member)
    // and returns what the UI thread runs to take them as the last read and show them.
    virtual std::function<void()> ReadSetup(SetupCommands& device, const StopSignal* stop) = 0;
    // Empties the fields and sets selectedIndex to -1.
    virtual void ClearFields() = 0;
    // Where a rebooted device answers afterwards when not where it did. Read from the fields
    // at the end of the countdown, while they still show that device.
    virtual std::optional<Ipv4> AddressAfterReboot() const { return std::nullopt; }
    // The operator's name of Update's row `row` ("group ID"), for the failure message.
    virtual const char* UpdateRowLabel(int row) const = 0;

    // Reads the selected device's settings in the local event loop, then takes and shows them.
    // False when the window is closing instead.
    bool ReadAndShowSelected();
    // Update's frame: busy count, Update disabled, `write` in the local event loop against the
    // selected device, the name taken over after command 29, the re-read and show after
    // writes, the failure message with the failed row and its reason, EndUpdate.
    using UpdateWrite = std::function<UpdateOutcome(SetupCommands&, const StopSignal*)>;
    void RunUpdate(const UpdateWrite& write);

    // The entry the selector shows (null when none).
    DeviceInfo* SelectedEntry();
    // After a read: when the entry's name differs from the name read, the entry takes it and
    // the selector's item is replaced. Then the name label shows the entry's name.
    void TakeNameRead(const std::optional<DeviceText32>& nameRead, int nameLabel);

    // Fields shown only when read (an empty field otherwise).
    void ShowNumber(int id, std::optional<int64_t> value);
    std::optional<uint16_t> NumberFrom(int id, bool wasRead) const;
    void ShowText(int id, const std::optional<DeviceText32>& text);  // a label: "-----"
    void ShowName(int id, const std::optional<DeviceText32>& name);  // an edit: empty
    std::optional<std::string> NameFrom(int id, bool wasRead) const;
    void ShowAddresses(const int (&ids)[3], const std::optional<IpSetup>& setup);
    std::optional<IpSetup> AddressesFrom(const int (&ids)[3], bool wasRead) const;
    void ShowMac(int id, const std::optional<MacAddress>& mac);
    std::optional<MacAddress> MacFrom(int id, bool wasRead) const;
    // The DHCP check box: an unread mode shows unchecked and counts only once clicked; a mode
    // other than 0 and 1 is kept while the box shows it unchanged.
    void ShowDhcp(int id, std::optional<int> mode);
    std::optional<int> DhcpFrom(int id, std::optional<int> read) const;

    // A drop-down list of values, with an extra item for a value read outside the list.
    class ValueCombo {
    public:
        ValueCombo(int id, const ValueList& list) : id_(id), list_(list) {}
        // The list's own items; item 0 selected, or none.
        void Reset(SetupPageBase& page, bool selectFirst);
        void Show(SetupPageBase& page, std::optional<int64_t> value);
        // The value of the selected item; none without a selection.
        std::optional<int64_t> Value(const SetupPageBase& page) const;

    private:
        void Fill(SetupPageBase& page, const std::vector<ListItem>& items);

        int id_;
        const ValueList& list_;
        std::vector<ListItem> items_;
    };

    Link& link_;
    DeviceInfoDb& db_;
    const uint8_t kind_;
    const PageIds ids_;
    DeviceList devices_;
    int selectedIndex_ = -1;
    std::atomic<int> statusRunCount_{0};
    std::atomic<int> updateBusyCount_{0};

    // Stops every worker of the page (status thread and countdowns) without waiting; for the
    // window going only.
    void StopWorkers();

private:
    struct Countdown;
    struct WorkerJob;

    // Worker bodies: they touch no member but the run counter and the virtual ReadSetup.
    void StatusThread(const ui::WorkerContext& context, const WorkerJob& job);
    void CountdownThread(const ui::WorkerContext& context, const WorkerJob& job);

    void StartCountdown(bool factoryReset);
    // The countdown's button text, shown while its device is the one chosen.
    void ShowCountdownText(int id, const std::string& text);
    // After the countdown: the address take-over of a reboot and the re-read of a reset, both
    // only while its device is still shown, then polling as usual.
    void EndCountdown(int id, const std::function<void()>& showReread);
    // The Reboot and Factory Reset buttons as the chosen device's countdowns have them: their
    // texts, and the buttons a running countdown takes away.
    void ShowCountdownButtons();
    void DisableForCountdown(bool factoryReset);
    // The countdown of the chosen device of the kind given; null when none runs.
    const Countdown* ChosenCountdown(bool factoryReset) const;
    // Starts the status thread unless the page is hidden, the chosen device is not yet shown,
    // a countdown holds it, or the thread already runs.
    void ResumeStatusThread();
    bool StillShown(int generation, int index) const;

    UpgradeOpener openUpgrade_;
    bool active_ = false;
    int listGeneration_ = 0;
    StopSignal statusToken_;
    std::vector<Countdown> countdowns_;
    int nextCountdownId_ = 0;
    bool dhcpClicked_ = false;
};

}  // namespace kora
