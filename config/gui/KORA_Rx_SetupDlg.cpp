/*
 * Supplies the receiver's part of the setup page: its control ids, its field limits and its
 * settings read. The read talks to the device first and returns a closure that later stores and
 * shows the result, so the page's record is untouched while commands are under way.
 */
#include "config/gui/KORA_Rx_SetupDlg.h"

#include <memory>
#include <utility>

#include "config/SetupRead.h"
#include "resources/ResourceIds.h"

namespace kora {

using namespace res;

namespace {

const SetupPageBase::PageIds kRxIds{IDC_RX_DEVICE_COMBO,
                                    IDC_RX_UPDATE,
                                    IDC_RX_REBOOT,
                                    IDC_RX_FIRMWARE_UPGRADE,
                                    IDC_RX_FACTORY_RESET,
                                    IDC_RX_LAN_STATUS,
                                    IDC_RX_VIDEO_LOCK,
                                    IDC_RX_HDCP,
                                    IDC_RX_TX_DEVICE_IP,
                                    IDC_RX_DEVICE_NAME,
                                    IDC_RX_DEVICE_IP,
                                    true,
                                    {IDC_RX_NAME_EDIT, IDC_RX_FW_VERSION}};

constexpr int kMaxGroupId = 65535;

}  // namespace

KORA_Rx_SetupDlg::KORA_Rx_SetupDlg(Link& link, DeviceInfoDb& db, const Clock& clock,
                                   UpgradeOpener openUpgrade)
    : SetupPageBase(IDD_RX_SETUP, kKindRx, kRxIds, link, db, clock, std::move(openUpgrade)) {}

KORA_Rx_SetupDlg::~KORA_Rx_SetupDlg() {
    // This must happen in this destructor and not be left to the base: once this body ends,
    // rxSetup is destroyed and virtual calls no longer reach this class's ReadSetup.
    StopWorkers();
    Shutdown();
}

bool KORA_Rx_SetupDlg::OnInitDialog() {
    SetupPageBase::OnInitDialog();
    ResetLists(false);
    // Digits only, and only what a group ID can hold (five digits, so 12345 shows in full).
    LimitText(IDC_RX_GROUP_ID, 5);
    // Five digits alone would admit 99999, so the largest 16-bit value is given as well.
    SetDigitsOnly(IDC_RX_GROUP_ID, kMaxGroupId);
    LimitText(IDC_RX_MAC, 12);
    return true;
}

std::function<void()> KORA_Rx_SetupDlg::ReadSetup(Device& device, const StopSignal* stop) {
    // Shared ownership keeps the values alive until the returned closure runs, after this
    // function's locals are gone.
    auto read = std::make_shared<SettingValues>();
    kora::ReadRxSetup(device, *read, stop);
    return [this, read] {
        // The record is replaced as a whole, so a setting whose read failed is absent and keeps no
        // value from an earlier read or another receiver.
        rxSetup = *read;
        ShowRxSetup();
    };
}

}  // namespace kora
