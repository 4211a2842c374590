/*
 * Forwards each setup command to the Tx or the Rx function of c_, picked by tx_, so a caller can
 * hold one object for either kind. Results of commands that ran pass through Done, which shows
 * them to the hook and hands them back. Commands that one kind lacks answer -1 there, without
 * reaching c_ or the hook. Getters pass the caller's reference straight on and add no default of
 * their own, so the result has to be tested before the value is used.
 */
#include "config/SetupCommands.h"

namespace kora {

// Takes the result of a call that has already finished, so the hook runs after the command, for
// failures as well as successes. With hook_ unset the result simply passes through.
int LinkSetupCommands::Done(int result) {
    if (hook_) {
        hook_(result);
    }
    return result;
}

// Both kinds: the Tx or the Rx function of the same command.
int LinkSetupCommands::SetDhcp(int value) {
    // Only the chosen branch of the conditional is evaluated, so one call here makes one call on
    // c_.
    return Done(tx_ ? c_.TxSetDhcp(ip_, value) : c_.RxSetDhcp(ip_, value));
}
int LinkSetupCommands::SetIpConfig(const IpSetup& setup) {
    return Done(tx_ ? c_.TxSetIpConfig(ip_, setup) : c_.RxSetIpConfig(ip_, setup));
}
int LinkSetupCommands::SetGroupId(uint16_t groupId) {
    return Done(tx_ ? c_.TxSetGroupId(ip_, groupId) : c_.RxSetGroupId(ip_, groupId));
}
int LinkSetupCommands::SetBaudRate(uint32_t baudRate) {
    return Done(tx_ ? c_.TxSetBaudRate(ip_, baudRate) : c_.RxSetBaudRate(ip_, baudRate));
}
int LinkSetupCommands::SetMacAddress(const MacAddress& mac) {
    return Done(tx_ ? c_.TxSetMacAddress(ip_, mac) : c_.RxSetMacAddress(ip_, mac));
}
int LinkSetupCommands::GetLinkStatus(int& status) {
    return Done(tx_ ? c_.TxGetLinkStatus(ip_, status) : c_.RxGetLinkStatus(ip_, status));
}
int LinkSetupCommands::GetHdcpStatus(int& status) {
    return Done(tx_ ? c_.TxGetHdcpStatus(ip_, status) : c_.RxGetHdcpStatus(ip_, status));
}
int LinkSetupCommands::GetVideoLock(int& status) {
    return Done(tx_ ? c_.TxGetVideoLock(ip_, status) : c_.RxGetVideoLock(ip_, status));
}
int LinkSetupCommands::GetGroupId(uint16_t& groupId) {
    return Done(tx_ ? c_.TxGetGroupId(ip_, groupId) : c_.RxGetGroupId(ip_, groupId));
}
int LinkSetupCommands::GetDhcp(int& dhcp) {
    return Done(tx_ ? c_.TxGetDhcp(ip_, dhcp) : c_.RxGetDhcp(ip_, dhcp));
}
int LinkSetupCommands::GetBaudRate(uint32_t& baudRate) {
    return Done(tx_ ? c_.TxGetBaudRate(ip_, baudRate) : c_.RxGetBaudRate(ip_, baudRate));
}
int LinkSetupCommands::GetIpConfig(IpSetup& setup) {
    return Done(tx_ ? c_.TxGetIpConfig(ip_, setup) : c_.RxGetIpConfig(ip_, setup));
}
int LinkSetupCommands::GetMacAddress(MacAddress& mac) {
    return Done(tx_ ? c_.TxGetMacAddress(ip_, mac) : c_.RxGetMacAddress(ip_, mac));
}
int LinkSetupCommands::SetDeviceName(const DeviceText32& name) {
    return Done(tx_ ? c_.TxSetDeviceName(ip_, name) : c_.RxSetDeviceName(ip_, name));
}
int LinkSetupCommands::GetDeviceName(DeviceText32& name) {
    return Done(tx_ ? c_.TxGetDeviceName(ip_, name) : c_.RxGetDeviceName(ip_, name));
}
int LinkSetupCommands::FactoryReset() {
    return Done(tx_ ? c_.TxFactoryReset(ip_) : c_.RxFactoryReset(ip_));
}
int LinkSetupCommands::Reboot() {
    return Done(tx_ ? c_.TxReboot(ip_) : c_.RxReboot(ip_));
}

// One kind only: the other kind has no such command, so nothing is sent.
int LinkSetupCommands::SetVideoBitrate(int resolutionClass, uint16_t kbps) {
    // Done stands inside the Tx branch: on an Rx device the -1 goes straight back and the hook
    // hears nothing of a command that did not run. Wrapping the whole expression, as the methods
    // above do, would report it.
    return tx_ ? Done(c_.TxSetVideoBitrate(ip_, resolutionClass, kbps)) : -1;
}
int LinkSetupCommands::SetOutputPath(int path) {
    return tx_ ? Done(c_.TxSetOutputPath(ip_, path)) : -1;
}
int LinkSetupCommands::SetDownscale(int inputClass, int outputClass) {
    return tx_ ? Done(c_.TxSetDownscale(ip_, inputClass, outputClass)) : -1;
}
// On an Rx device kbps keeps whatever the caller had in it.
int LinkSetupCommands::GetVideoBitrate(int resolutionClass, uint16_t& kbps) {
    return tx_ ? Done(c_.TxGetVideoBitrate(ip_, resolutionClass, kbps)) : -1;
}
int LinkSetupCommands::GetOutputPath(int& path) {
    return tx_ ? Done(c_.TxGetOutputPath(ip_, path)) : -1;
}
int LinkSetupCommands::GetDownscale(int& fullHdOutput, int& hdOutput) {
    return tx_ ? Done(c_.TxGetDownscale(ip_, fullHdOutput, hdOutput)) : -1;
}
// Tx fills two texts with one command, while GetFirmwareVersion for Rx fills one, so callers have
// to choose the method by kind.
int LinkSetupCommands::GetFirmwareVersions(DeviceText32& txVersion, DeviceText32& encoderVersion) {
    return tx_ ? Done(c_.TxGetFirmwareVersions(ip_, txVersion, encoderVersion)) : -1;
}

// From here on the branches are the other way round: Tx gets the -1 and Rx the command. Swapped
// branches would still compile, so check the order when adding a method.
int LinkSetupCommands::SetScreenMode(int mode) {
    return tx_ ? -1 : Done(c_.RxSetScreenMode(ip_, mode));
}
int LinkSetupCommands::GetScreenMode(int& mode) {
    return tx_ ? -1 : Done(c_.RxGetScreenMode(ip_, mode));
}
int LinkSetupCommands::GetSourceTxIp(Ipv4& txIp) {
    return tx_ ? -1 : Done(c_.RxGetSourceTxIp(ip_, txIp));
}
int LinkSetupCommands::SetOsdMode(int mode) {
    return tx_ ? -1 : Done(c_.RxSetOsdMode(ip_, mode));
}
int LinkSetupCommands::GetOsdMode(int& mode) {
    return tx_ ? -1 : Done(c_.RxGetOsdMode(ip_, mode));
}
int LinkSetupCommands::GetFirmwareVersion(DeviceText32& version) {
    return tx_ ? -1 : Done(c_.RxGetFirmwareVersion(ip_, version));
}

}  // namespace kora
