#pragma once

#include <functional>

#include "common/Clock.h"
#include "config/DeviceStatus.h"
#include "config/gui/SetupPageBase.h"
#include "discovery/DeviceRegistry.h"
#include "link/Link.h"

namespace kora {

// The Rx Setup page (dialog 130): picks one receiver of the last scan, shows its identity,
// live status (with the transmitter whose stream it takes) and settings, writes changed
// settings, reboots it, resets it to factory settings and opens the Rx Upgrade dialog for it.
class KORA_Rx_SetupDlg : public SetupPageBase {
public:
    // Without `openUpgrade` the Firmware Upgrade button opens nothing.
    KORA_Rx_SetupDlg(Link& link, DeviceInfoDb& db, const Clock& clock,
                     UpgradeOpener openUpgrade = nullptr);
    ~KORA_Rx_SetupDlg() override;

    bool OnInitDialog() override;

    // Shows rxSetup for the selected entry; ClearRxFields empties the fields.
    void ShowRxSetup() { ShowSettings(rxSetup); }
    void ClearRxFields() { ClearFields(); }
    void StartRxStatusThread() { StartStatusThread(); }
    void StopRxStatusThread() { StopStatusThread(); }
    void EndRxUpdate() { EndUpdate(); }
    void WaitRxUpdates() { WaitUpdates(); }

    // The settings last read from the selected receiver.
    const SettingValues& RxSetup() const { return rxSetup; }

protected:
    std::function<void()> ReadSetup(Device& device, const StopSignal* stop) override;
    SettingValues LastRead() const override { return rxSetup; }

private:
    SettingValues rxSetup;  // by key, as the settings table reads them
};

}  // namespace kora
