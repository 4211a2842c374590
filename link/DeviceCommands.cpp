#include "link/DeviceCommands.h"

namespace kora {

// The conditional yields a StopSignal by value, so with a non-null stop_ the Device is built from
// a copy of the caller's signal, and with null from a default-constructed one. The pointer is read
// at each call, not once at construction, so the signal it names must still exist whenever a
// command starts.
Device DeviceCommands::Tx(const Ipv4& ip) const {
    return Device(link_, ip, SetupKind::kTx, stop_ != nullptr ? *stop_ : StopSignal());
}

// Differs from Tx() in the SetupKind alone. Nothing here checks that the address belongs to a
// device of that kind; the choice is the caller's.
Device DeviceCommands::Rx(const Ipv4& ip) const {
    return Device(link_, ip, SetupKind::kRx, stop_ != nullptr ? *stop_ : StopSignal());
}

int DeviceCommands::TxSetDhcp(const Ipv4& ip, int value) {
    return Tx(ip).SetDhcp(value);
}
int DeviceCommands::TxSetIpConfig(const Ipv4& ip, const IpSetup& setup) {
    return Tx(ip).SetIpConfig(setup);
}
int DeviceCommands::TxSetGroupId(const Ipv4& ip, uint16_t group) {
    return Tx(ip).SetGroupId(group);
}
int DeviceCommands::TxSetBaudRate(const Ipv4& ip, uint32_t baudRate) {
    return Tx(ip).SetBaudRate(baudRate);
}
int DeviceCommands::TxSetMacAddress(const Ipv4& ip, const MacAddress& mac) {
    return Tx(ip).SetMacAddress(mac);
}
int DeviceCommands::TxCommand11(const Ipv4& ip, const uint8_t* buffer16) {
    return Tx(ip).Command11(buffer16);
}
int DeviceCommands::TxGetLinkStatus(const Ipv4& ip, int& status) {
    return Tx(ip).GetLinkStatus(status);
}
int DeviceCommands::TxGetHdcpStatus(const Ipv4& ip, int& status) {
    return Tx(ip).GetHdcpStatus(status);
}
int DeviceCommands::TxGetVideoLock(const Ipv4& ip, int& status) {
    return Tx(ip).GetVideoLock(status);
}
int DeviceCommands::TxGetGroupId(const Ipv4& ip, uint16_t& group) {
    return Tx(ip).GetGroupId(group);
}
int DeviceCommands::TxGetDhcp(const Ipv4& ip, int& dhcp) {
    return Tx(ip).GetDhcp(dhcp);
}
int DeviceCommands::TxGetBaudRate(const Ipv4& ip, uint32_t& baudRate) {
    return Tx(ip).GetBaudRate(baudRate);
}
int DeviceCommands::TxGetIpConfig(const Ipv4& ip, IpSetup& setup) {
    return Tx(ip).GetIpConfig(setup);
}
int DeviceCommands::TxGetMacAddress(const Ipv4& ip, MacAddress& mac) {
    return Tx(ip).GetMacAddress(mac);
}
int DeviceCommands::TxSetDeviceName(const Ipv4& ip, const DeviceText32& name) {
    return Tx(ip).SetDeviceName(name);
}
int DeviceCommands::TxGetDeviceName(const Ipv4& ip, DeviceText32& name) {
    return Tx(ip).GetDeviceName(name);
}
int DeviceCommands::TxFactoryReset(const Ipv4& ip) {
    return Tx(ip).FactoryReset();
}
int DeviceCommands::TxCommand41(const Ipv4& ip, IpSetup& setup) {
    return Tx(ip).Command41(setup);
}
int DeviceCommands::TxReboot(const Ipv4& ip) {
    return Tx(ip).Reboot();
}
int DeviceCommands::TxSetVideoBitrate(const Ipv4& ip, int resolutionClass, uint16_t kbps) {
    return Tx(ip).SetVideoBitrate(resolutionClass, kbps);
}
int DeviceCommands::TxCommand259(const Ipv4& ip, Tx259Record& record) {
    return Tx(ip).Command259(record);
}
int DeviceCommands::TxSetOutputPath(const Ipv4& ip, int path) {
    return Tx(ip).SetOutputPath(path);
}
int DeviceCommands::TxSetDownscale(const Ipv4& ip, int inputClass, int outputClass) {
    return Tx(ip).SetDownscale(inputClass, outputClass);
}
int DeviceCommands::TxGetVideoBitrate(const Ipv4& ip, int resolutionClass, uint16_t& kbps) {
    return Tx(ip).GetVideoBitrate(resolutionClass, kbps);
}
int DeviceCommands::TxGetOutputPath(const Ipv4& ip, int& path) {
    return Tx(ip).GetOutputPath(path);
}
int DeviceCommands::TxGetDownscale(const Ipv4& ip, int& fullHdOutput, int& hdOutput) {
    return Tx(ip).GetDownscale(fullHdOutput, hdOutput);
}
int DeviceCommands::TxGetFirmwareVersions(const Ipv4& ip, DeviceText32& txVersion,
                                          DeviceText32& encoderVersion) {
    return Tx(ip).GetFirmwareVersions(txVersion, encoderVersion);
}
int DeviceCommands::RxSetDhcp(const Ipv4& ip, int value) {
    return Rx(ip).SetDhcp(value);
}
int DeviceCommands::RxSetIpConfig(const Ipv4& ip, const IpSetup& setup) {
    return Rx(ip).SetIpConfig(setup);
}
int DeviceCommands::RxSetGroupId(const Ipv4& ip, uint16_t group) {
    return Rx(ip).SetGroupId(group);
}
int DeviceCommands::RxSetBaudRate(const Ipv4& ip, uint32_t baudRate) {
    return Rx(ip).SetBaudRate(baudRate);
}
int DeviceCommands::RxSetMacAddress(const Ipv4& ip, const MacAddress& mac) {
    return Rx(ip).SetMacAddress(mac);
}
int DeviceCommands::RxCommand11(const Ipv4& ip, const uint8_t* buffer16) {
    return Rx(ip).Command11(buffer16);
}
int DeviceCommands::RxGetLinkStatus(const Ipv4& ip, int& status) {
    return Rx(ip).GetLinkStatus(status);
}
int DeviceCommands::RxGetHdcpStatus(const Ipv4& ip, int& status) {
    return Rx(ip).GetHdcpStatus(status);
}
int DeviceCommands::RxGetVideoLock(const Ipv4& ip, int& status) {
    return Rx(ip).GetVideoLock(status);
}
int DeviceCommands::RxGetGroupId(const Ipv4& ip, uint16_t& group) {
    return Rx(ip).GetGroupId(group);
}
int DeviceCommands::RxGetDhcp(const Ipv4& ip, int& dhcp) {
    return Rx(ip).GetDhcp(dhcp);
}
int DeviceCommands::RxGetBaudRate(const Ipv4& ip, uint32_t& baudRate) {
    return Rx(ip).GetBaudRate(baudRate);
}
int DeviceCommands::RxGetIpConfig(const Ipv4& ip, IpSetup& setup) {
    return Rx(ip).GetIpConfig(setup);
}
int DeviceCommands::RxGetMacAddress(const Ipv4& ip, MacAddress& mac) {
    return Rx(ip).GetMacAddress(mac);
}
int DeviceCommands::RxSetDeviceName(const Ipv4& ip, const DeviceText32& name) {
    return Rx(ip).SetDeviceName(name);
}
int DeviceCommands::RxGetDeviceName(const Ipv4& ip, DeviceText32& name) {
    return Rx(ip).GetDeviceName(name);
}
int DeviceCommands::RxFactoryReset(const Ipv4& ip) {
    return Rx(ip).FactoryReset();
}
int DeviceCommands::RxCommand41(const Ipv4& ip, IpSetup& setup) {
    return Rx(ip).Command41(setup);
}
int DeviceCommands::RxReboot(const Ipv4& ip) {
    return Rx(ip).Reboot();
}
int DeviceCommands::RxSetScreenMode(const Ipv4& ip, int mode) {
    return Rx(ip).SetScreenMode(mode);
}
int DeviceCommands::RxCommand259(const Ipv4& ip, int& value) {
    return Rx(ip).Command259(value);
}
int DeviceCommands::RxGetScreenMode(const Ipv4& ip, int& mode) {
    return Rx(ip).GetScreenMode(mode);
}
int DeviceCommands::RxGetSourceTxIp(const Ipv4& ip, Ipv4& txIp) {
    return Rx(ip).GetSourceTxIp(txIp);
}
int DeviceCommands::RxSetOsdMode(const Ipv4& ip, int mode) {
    return Rx(ip).SetOsdMode(mode);
}
int DeviceCommands::RxGetOsdMode(const Ipv4& ip, int& mode) {
    return Rx(ip).GetOsdMode(mode);
}
int DeviceCommands::RxGetFirmwareVersion(const Ipv4& ip, DeviceText32& version) {
    return Rx(ip).GetFirmwareVersion(version);
}

}  // namespace kora
