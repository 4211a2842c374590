#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "config/SettingsTable.h"
#include "config/gui/DeviceSelector.h"
#include "config/gui/RestartCountdowns.h"
#include "config/gui/SettingsBinding.h"
#include "config/gui/StatusPoller.h"
#include "discovery/DeviceRegistry.h"
#include "link/Device.h"
#include "link/Link.h"
#include "ui/PropertyPage.h"

namespace kora {

// What the Tx and Rx Setup pages share, put together from one part per job: the device
// selector with its copy of one registry list, the settings bound to their controls through
// the settings table, the status poller, and the reboot and factory-reset countdowns. Here:
// the handlers, the settings read and Update run in the local event loop, and the rules that
// tie the parts together (a device with a countdown running is not polled; a hidden page does
// not poll).
//
// Threads: everything here runs on the UI thread except the workers, which address their
// device by their own copy of its address and change controls only through posted closures.
// A worker posts with its own token, so once stopped nothing it posted still shows.
class SetupPageBase : public ui::PropertyPage {
public:
    // The page's own controls, by id (txIpLabel 0 when the page has none).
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
        int nameLabel;
        int deviceIpLabel;
        // A reboot disables all four buttons, or only Update and Reboot.
        bool rebootDisablesAll;
        // Setting controls that keep their text when the fields are cleared.
        std::vector<int> keptOnClear;
    };
    // Runs the upgrade dialog of the page's kind for the device at `targetIp`; the dialog
    // belongs to another layer, so the program hands the page this.
    using UpgradeOpener = std::function<void(const Ipv4& targetIp)>;

    SetupPageBase(int templateId, uint8_t kind, const PageIds& ids, Link& link, DeviceInfoDb& db,
                  const Clock& clock, UpgradeOpener openUpgrade);
    ~SetupPageBase() override;

    bool OnInitDialog() override;
    bool OnSetActive() override;
    bool OnKillActive() override;

    // Selection end-OK in the device selector: reads and shows the chosen device.
    void OnSelEndOkSelector();
    // Selects the device at `ip` in the selector and reads it, as if the operator had chosen
    // it (the page is active). False when the selector lists no device there.
    bool SelectDevice(const Ipv4& ip);
    void OnBnClickedUpdate();
    void OnBnClickedReboot();
    void OnBnClickedFactoryReset();
    void OnBnClickedFirmwareUpgrade();

    // The status thread of the selected device: stop (count the run counter down, 200 ms a
    // step) and start (stop first).
    void StartStatusThread();
    void StopStatusThread();
    void EndUpdate();
    void WaitUpdates();

    // For tests and the window: the state the handlers work on.
    const DeviceList& Devices() const { return selector_.Devices(); }
    int SelectedIndex() const { return selector_.Shown(); }
    int StatusRunCount() const { return poller_.RunCount(); }
    int UpdateBusyCount() const { return updateBusyCount_.load(); }

protected:
    // Reads the settings of the device behind `device` (worker thread, touches no member)
    // and returns what the UI thread runs to take them as the last read and show them.
    virtual std::function<void()> ReadSetup(Device& device, const StopSignal* stop) = 0;
    // The settings last read, by key.
    virtual SettingValues LastRead() const = 0;
    // Where a rebooted device answers afterwards when not where it did. Read from the fields
    // at the end of the countdown, while they still show that device.
    virtual std::optional<Ipv4> AddressAfterReboot() const { return std::nullopt; }

    // The selected entry's settings in the controls, its address and its name (the name
    // read, when it differs, renames the entry and its item).
    void ShowSettings(const SettingValues& values);
    // Empties the fields; no entry is shown.
    void ClearFields();
    // The drop-down lists of the settings hold their own items, with item 0 selected or none.
    void ResetLists(bool selectFirst) { binding_.ResetLists(selectFirst); }
    // Stops every worker of the page without waiting; for the window going only.
    void StopWorkers();

private:
    // Reads the selected device's settings in the local event loop, then takes and shows them.
    // False when the window is closing instead.
    bool ReadAndShowSelected();
    // Starts the status thread unless the page is hidden, the chosen device is not yet shown,
    // a countdown holds it, or the thread already runs.
    void ResumeStatusThread();
    void CountdownEnded(const RestartCountdowns::Ended& ended,
                        const std::function<void()>& showReread);

    Link& link_;
    DeviceInfoDb& db_;
    const uint8_t kind_;
    const PageIds ids_;
    const UpgradeOpener openUpgrade_;
    DeviceSelector selector_;
    SettingsBinding binding_;
    StatusPoller poller_;
    RestartCountdowns countdowns_;
    bool active_ = false;
    std::atomic<int> updateBusyCount_{0};
};

}  // namespace kora
