#include "config/gui/KORA_Tx_SetupDlg.h"

#include <memory>
#include <utility>

#include "config/SetupRead.h"
#include "resources/ResourceIds.h"

namespace kora {

using namespace res;

namespace {

const SetupPageBase::PageIds kTxIds{
    IDC_TX_DEVICE_COMBO,     IDC_TX_UPDATE,        IDC_TX_REBOOT,
    IDC_TX_FIRMWARE_UPGRADE, IDC_TX_FACTORY_RESET, IDC_TX_LAN_STATUS,
    IDC_TX_VIDEO_LOCK,       IDC_TX_HDCP,          0,
    IDC_TX_DEVICE_NAME,      IDC_TX_DEVICE_IP,     false,
    {IDC_TX_NAME_EDIT}};

constexpr int kMaxKbps = 65535;
constexpr int kMaxGroupId = 65535;

}  // namespace

KORA_Tx_SetupDlg::KORA_Tx_SetupDlg(Link& link, DeviceInfoDb& db, const Clock& clock,
                                   UpgradeOpener openUpgrade)
    : SetupPageBase(IDD_TX_SETUP, kKindTx, kTxIds, link, db, clock, std::move(openUpgrade)) {}

KORA_Tx_SetupDlg::~KORA_Tx_SetupDlg() {
    StopWorkers();
    Shutdown();
}

bool KORA_Tx_SetupDlg::OnInitDialog() {
    SetupPageBase::OnInitDialog();
    ResetLists(true);
    // Numeric edits take only what their field can hold; a five-digit group ID read from a
    // device must show in full.
    LimitText(IDC_TX_GROUP_ID, 5);
    SetDigitsOnly(IDC_TX_GROUP_ID, kMaxGroupId);
    for (int id : {IDC_TX_FHD_BITRATE, IDC_TX_HD_BITRATE, IDC_TX_SD_BITRATE}) {
        LimitText(id, 5);
        SetDigitsOnly(id, kMaxKbps);
    }
    LimitText(IDC_TX_MAC, 12);
    LimitText(IDC_TX_NAME_EDIT, 32);
    return true;
}

std::function<void()> KORA_Tx_SetupDlg::ReadSetup(Device& device, const StopSignal* stop) {
    auto read = std::make_shared<SettingValues>();
    kora::ReadTxSetup(device, *read, stop);
    return [this, read] {
        txSetup = *read;
        ShowTxSetup();
    };
}

std::optional<Ipv4> KORA_Tx_SetupDlg::AddressAfterReboot() const {
    // Without DHCP the transmitter comes back at the address its IP field shows.
    if (IsItemChecked(IDC_TX_DHCP) || IsAddressBlank(IDC_TX_IP)) {
        return std::nullopt;
    }
    return Address(IDC_TX_IP);
}

}  // namespace kora
