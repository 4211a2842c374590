#include "config/gui/KORA_Rx_SetupDlg.h"

#include <iterator>
#include <memory>
#include <utility>

#include "config/SetupFormat.h"
#include "config/SetupRead.h"
#include "config/SetupUpdate.h"
#include "resources/ResourceIds.h"
#include "ui/CHexEdit.h"

namespace kora {

using namespace res;

namespace {

const SetupPageBase::PageIds kRxIds{
    IDC_RX_DEVICE_COMBO,  IDC_RX_UPDATE,     IDC_RX_REBOOT,     IDC_RX_FIRMWARE_UPGRADE,
    IDC_RX_FACTORY_RESET, IDC_RX_LAN_STATUS, IDC_RX_VIDEO_LOCK, IDC_RX_HDCP,
    IDC_RX_TX_DEVICE_IP,  IDC_RX_NAME_EDIT,  IDC_RX_DHCP,       true};

constexpr int kAddressIds[3] = {IDC_RX_IP, IDC_RX_NETMASK, IDC_RX_GATEWAY};
constexpr int kMaxGroupId = 65535;

// Update's rows as the page names them, row 1 first.
constexpr const char* kRowLabels[] = {"DHCP",     "screen mode", "UART baud rate", "group ID",
                                      "IP setup", "MAC address", "device name",    "OSD mode"};

}  // namespace

KORA_Rx_SetupDlg::KORA_Rx_SetupDlg(Link& link, DeviceInfoDb& db, const Clock& clock,
                                   UpgradeOpener openUpgrade)
    : SetupPageBase(IDD_RX_SETUP, kKindRx, kRxIds, link, db, clock, std::move(openUpgrade)),
      baudRate_(IDC_RX_BAUDRATE, BaudRateList()),
      screenMode_(IDC_RX_SCREEN_MODE, ScreenModeList()),
      osdMode_(IDC_RX_OSD_MODE, OsdModeList()) {
    BindEdit(IDC_RX_MAC, [](QWidget* parent) { return new CHexEdit(parent); });
    OnClicked(IDC_RX_UPDATE, [this] { OnBnClickedUpdate(); });
}

KORA_Rx_SetupDlg::~KORA_Rx_SetupDlg() {
    StopWorkers();
    Shutdown();
}

bool KORA_Rx_SetupDlg::OnInitDialog() {
    SetupPageBase::OnInitDialog();
    statusRunCount_.store(0);
    for (ValueCombo* combo : {&baudRate_, &screenMode_, &osdMode_}) {
        combo->Reset(*this, false);
    }
    // Digits only, and only what a group ID can hold (five digits, so 12345 shows in full).
    LimitText(IDC_RX_GROUP_ID, 5);
    SetDigitsOnly(IDC_RX_GROUP_ID, kMaxGroupId);
    LimitText(IDC_RX_MAC, 12);
    devices_ = DeviceList{};
    for (int id : {IDC_RX_UPDATE, IDC_RX_REBOOT, IDC_RX_FIRMWARE_UPGRADE, IDC_RX_FACTORY_RESET}) {
        EnableItem(id, false);
    }
    return true;
}

std::function<void()> KORA_Rx_SetupDlg::ReadSetup(SetupCommands& device, const StopSignal* stop) {
    auto read = std::make_shared<RxDeviceSetup>();
    kora::ReadRxSetup(device, *read, stop);
    return [this, read] {
        rxSetup = *read;
        ShowRxSetup();
    };
}

void KORA_Rx_SetupDlg::ShowRxSetup() {
    const DeviceInfo* entry = SelectedEntry();
    if (entry == nullptr) {
        return;
    }
    const RxDeviceSetup& s = rxSetup;
    ShowDhcp(IDC_RX_DHCP, s.dhcpMode);
    screenMode_.Show(*this, Wide(s.screenMode));
    ShowNumber(IDC_RX_GROUP_ID, Wide(s.groupId));
    baudRate_.Show(*this, Wide(s.uartBaudrate));
    ShowAddresses(kAddressIds, s.ipSetup);
    ShowMac(IDC_RX_MAC, s.macAddress);
    ShowName(IDC_RX_NAME_EDIT, s.deviceName);
    SetItemTextUtf8(IDC_RX_DEVICE_IP, FormatIpv4(entry->deviceIp));
    TakeNameRead(s.deviceName, IDC_RX_DEVICE_NAME);
    osdMode_.Show(*this, Wide(s.osdMode));
    ShowText(IDC_RX_FW_VERSION, s.rxFirmwareVersion);
}

void KORA_Rx_SetupDlg::ClearRxFields() {
    for (int id : {IDC_RX_DEVICE_NAME, IDC_RX_DEVICE_IP, IDC_RX_TX_DEVICE_IP, IDC_RX_LAN_STATUS,
                   IDC_RX_VIDEO_LOCK, IDC_RX_HDCP}) {
        SetItemTextUtf8(id, kNotReadText);
    }
    SetItemText(IDC_RX_GROUP_ID, QString());
    SetItemText(IDC_RX_MAC, QString());
    for (int id : kAddressIds) {
        SetAddress(id, Ipv4{0, 0, 0, 0});
    }
    for (ValueCombo* combo : {&baudRate_, &screenMode_, &osdMode_}) {
        combo->Reset(*this, true);
    }
    ShowDhcp(IDC_RX_DHCP, std::nullopt);
    selectedIndex_ = -1;
}

void KORA_Rx_SetupDlg::OnBnClickedUpdate() {
    // The rows compare with a copy: the record may be re-read while the writes run.
    const RxDeviceSetup read = rxSetup;
    RxUpdateValues v;
    v.dhcpMode = DhcpFrom(IDC_RX_DHCP, read.dhcpMode);
    v.screenMode = As<int>(screenMode_.Value(*this));
    v.uartBaudrate = As<uint32_t>(baudRate_.Value(*this));
    v.groupId = NumberFrom(IDC_RX_GROUP_ID, read.groupId.has_value());
    v.ipSetup = AddressesFrom(kAddressIds, read.ipSetup.has_value());
    v.macAddress = MacFrom(IDC_RX_MAC, read.macAddress.has_value());
    v.deviceName = NameFrom(IDC_RX_NAME_EDIT, read.deviceName.has_value());
    v.osdMode = As<int>(osdMode_.Value(*this));
    RunUpdate([read, v](SetupCommands& device, const StopSignal* stop) {
        return RunRxUpdate(device, read, v, stop);
    });
}

const char* KORA_Rx_SetupDlg::UpdateRowLabel(int row) const {
    const int count = static_cast<int>(std::size(kRowLabels));
    return row >= 1 && row <= count ? kRowLabels[row - 1] : "";
}

}  // namespace kora
