#include "config/gui/KORA_Tx_SetupDlg.h"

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

const SetupPageBase::PageIds kTxIds{
    IDC_TX_DEVICE_COMBO,     IDC_TX_UPDATE,        IDC_TX_REBOOT,
    IDC_TX_FIRMWARE_UPGRADE, IDC_TX_FACTORY_RESET, IDC_TX_LAN_STATUS,
    IDC_TX_VIDEO_LOCK,       IDC_TX_HDCP,          0,
    IDC_TX_NAME_EDIT,        IDC_TX_DHCP,          false};

constexpr int kAddressIds[3] = {IDC_TX_IP, IDC_TX_NETMASK, IDC_TX_GATEWAY};
constexpr int kMaxKbps = 65535;
constexpr int kMaxGroupId = 65535;

// Update's rows as the page names them, row 1 first.
constexpr const char* kRowLabels[] = {
    "DHCP",         "stream output path", "UART baud rate", "group ID",   "Full HD downscale",
    "HD downscale", "Full HD bitrate",    "HD bitrate",     "SD bitrate", "IP setup",
    "MAC address",  "device name"};

}  // namespace

KORA_Tx_SetupDlg::KORA_Tx_SetupDlg(Link& link, DeviceInfoDb& db, const Clock& clock,
                                   UpgradeOpener openUpgrade)
    : SetupPageBase(IDD_TX_SETUP, kKindTx, kTxIds, link, db, clock, std::move(openUpgrade)),
      outputPath_(IDC_TX_OUTPUT_PATH, OutputPathList()),
      baudRate_(IDC_TX_BAUDRATE, BaudRateList()),
      fHdDownscale_(IDC_TX_FHD_DOWNSCALE, FullHdDownscaleList()),
      hdDownscale_(IDC_TX_HD_DOWNSCALE, HdDownscaleList()) {
    BindEdit(IDC_TX_MAC, [](QWidget* parent) { return new CHexEdit(parent); });
    OnClicked(IDC_TX_UPDATE, [this] { OnBnClickedUpdate(); });
}

KORA_Tx_SetupDlg::~KORA_Tx_SetupDlg() {
    StopWorkers();
    Shutdown();
}

bool KORA_Tx_SetupDlg::OnInitDialog() {
    SetupPageBase::OnInitDialog();
    statusRunCount_.store(0);
    for (ValueCombo* combo : {&outputPath_, &baudRate_, &fHdDownscale_, &hdDownscale_}) {
        combo->Reset(*this, true);
    }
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
    devices_ = DeviceList{};
    for (int id : {IDC_TX_UPDATE, IDC_TX_REBOOT, IDC_TX_FIRMWARE_UPGRADE, IDC_TX_FACTORY_RESET}) {
        EnableItem(id, false);
    }
    return true;
}

std::function<void()> KORA_Tx_SetupDlg::ReadSetup(SetupCommands& device, const StopSignal* stop) {
    auto read = std::make_shared<TxDeviceSetup>();
    kora::ReadTxSetup(device, *read, stop);
    return [this, read] {
        txSetup = *read;
        ShowTxSetup();
    };
}

void KORA_Tx_SetupDlg::ShowTxSetup() {
    const DeviceInfo* entry = SelectedEntry();
    if (entry == nullptr) {
        return;
    }
    const TxDeviceSetup& s = txSetup;
    ShowDhcp(IDC_TX_DHCP, s.dhcpMode);
    outputPath_.Show(*this, Wide(s.outputPath));
    ShowNumber(IDC_TX_GROUP_ID, Wide(s.groupId));
    baudRate_.Show(*this, Wide(s.uartBaudrate));
    fHdDownscale_.Show(*this, Wide(s.fHdDownscaleMode));
    hdDownscale_.Show(*this, Wide(s.hdDownscaleMode));
    ShowNumber(IDC_TX_FHD_BITRATE, Wide(s.fHdKBitrate));
    ShowNumber(IDC_TX_HD_BITRATE, Wide(s.hdKBitrate));
    ShowNumber(IDC_TX_SD_BITRATE, Wide(s.sdKBitrate));
    ShowAddresses(kAddressIds, s.ipSetup);
    ShowMac(IDC_TX_MAC, s.macAddress);
    ShowName(IDC_TX_NAME_EDIT, s.deviceName);
    SetItemTextUtf8(IDC_TX_DEVICE_IP, FormatIpv4(entry->deviceIp));
    TakeNameRead(s.deviceName, IDC_TX_DEVICE_NAME);
    ShowText(IDC_TX_FW_VERSION, s.txFirmwareVersion);
    ShowText(IDC_TX_ENCODER_VERSION, s.encoderFirmwareVersion);
}

void KORA_Tx_SetupDlg::ClearTxFields() {
    for (int id : {IDC_TX_DEVICE_NAME, IDC_TX_DEVICE_IP, IDC_TX_LAN_STATUS, IDC_TX_VIDEO_LOCK,
                   IDC_TX_HDCP, IDC_TX_FW_VERSION, IDC_TX_ENCODER_VERSION}) {
        SetItemTextUtf8(id, kNotReadText);
    }
    for (int id :
         {IDC_TX_FHD_BITRATE, IDC_TX_HD_BITRATE, IDC_TX_SD_BITRATE, IDC_TX_GROUP_ID, IDC_TX_MAC}) {
        SetItemText(id, QString());
    }
    for (int id : kAddressIds) {
        SetAddress(id, Ipv4{0, 0, 0, 0});
    }
    for (ValueCombo* combo : {&outputPath_, &baudRate_, &fHdDownscale_, &hdDownscale_}) {
        combo->Reset(*this, true);
    }
    ShowDhcp(IDC_TX_DHCP, std::nullopt);
    selectedIndex_ = -1;
}

void KORA_Tx_SetupDlg::OnBnClickedUpdate() {
    // The rows compare with a copy: the record may be re-read while the writes run.
    const TxDeviceSetup read = txSetup;
    TxUpdateValues v;
    v.dhcpMode = DhcpFrom(IDC_TX_DHCP, read.dhcpMode);
    v.outputPath = As<int>(outputPath_.Value(*this));
    v.uartBaudrate = As<uint32_t>(baudRate_.Value(*this));
    v.groupId = NumberFrom(IDC_TX_GROUP_ID, read.groupId.has_value());
    v.fHdDownscaleMode = As<int>(fHdDownscale_.Value(*this));
    v.hdDownscaleMode = As<int>(hdDownscale_.Value(*this));
    v.fHdKBitrate = NumberFrom(IDC_TX_FHD_BITRATE, read.fHdKBitrate.has_value());
    v.hdKBitrate = NumberFrom(IDC_TX_HD_BITRATE, read.hdKBitrate.has_value());
    v.sdKBitrate = NumberFrom(IDC_TX_SD_BITRATE, read.sdKBitrate.has_value());
    v.ipSetup = AddressesFrom(kAddressIds, read.ipSetup.has_value());
    v.macAddress = MacFrom(IDC_TX_MAC, read.macAddress.has_value());
    v.deviceName = NameFrom(IDC_TX_NAME_EDIT, read.deviceName.has_value());
    RunUpdate([read, v](SetupCommands& device, const StopSignal* stop) {
        return RunTxUpdate(device, read, v, stop);
    });
}

std::optional<Ipv4> KORA_Tx_SetupDlg::AddressAfterReboot() const {
    // Without DHCP the transmitter comes back at the address its IP field shows.
    if (IsItemChecked(IDC_TX_DHCP) || IsAddressBlank(IDC_TX_IP)) {
        return std::nullopt;
    }
    return Address(IDC_TX_IP);
}

const char* KORA_Tx_SetupDlg::UpdateRowLabel(int row) const {
    const int count = static_cast<int>(std::size(kRowLabels));
    return row >= 1 && row <= count ? kRowLabels[row - 1] : "";
}

}  // namespace kora
