#pragma once

#include <functional>
#include <optional>

#include "common/Clock.h"
#include "config/DeviceStatus.h"
#include "config/gui/SetupPageBase.h"
#include "discovery/DeviceRegistry.h"
#include "link/Link.h"

namespace kora {

// The Tx Setup page (dialog 129): picks one transmitter of the last scan, shows its identity,
// live status and settings, writes changed settings, reboots it, resets it to factory
// settings and opens the Tx Upgrade dialog for it.
class KORA_Tx_SetupDlg : public SetupPageBase {
public:
    // Without `openUpgrade` the Firmware Upgrade button opens nothing.
    KORA_Tx_SetupDlg(Link& link, DeviceInfoDb& db, const Clock& clock,
                     UpgradeOpener openUpgrade = nullptr);
    ~KORA_Tx_SetupDlg() override;

    bool OnInitDialog() override;

    // Shows txSetup for the selected entry; ClearTxFields empties the fields.
    void ShowTxSetup() { ShowSettings(txSetup); }
    void ClearTxFields() { ClearFields(); }
    void StartTxStatusThread() { StartStatusThread(); }
    void StopTxStatusThread() { StopStatusThread(); }
    void EndTxUpdate() { EndUpdate(); }
    void WaitTxUpdates() { WaitUpdates(); }

    // The settings last read from the selected transmitter.
    const SettingValues& TxSetup() const { return txSetup; }

protected:
    std::function<void()> ReadSetup(Device& device, const StopSignal* stop) override;
    SettingValues LastRead() const override { return txSetup; }
    std::optional<Ipv4> AddressAfterReboot() const override;

private:
    SettingValues txSetup;  // by key, as the settings table reads them
};

}  // namespace kora
