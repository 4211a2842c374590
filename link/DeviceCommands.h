#pragma once

#include <array>
#include <cstdint>

#include "common/DeviceTypes.h"
#include "link/CommandSet.h"
#include "link/Device.h"

namespace kora {

// Declarations are enough for these two here, since the class holds just a reference and a pointer
// to them; the source file needs StopSignal complete, because it creates and copies one.
class Link;
class StopSignal;

// The command set of both device kinds under their Tx… and Rx… names: each is one command of a
// Device of that kind at `ip` on `link` (see Device for the rules), with `stop` (optional)
// ending a running exchange early, as a failure.
class DeviceCommands {
public:
    // Both arguments are kept by address, not copied, so the link and any signal must outlive this
    // object. Being explicit, the constructor never turns a Link into a command set by silent
    // conversion.
    explicit DeviceCommands(Link& link, const StopSignal* stop = nullptr)
        : link_(link), stop_(stop) {}

    // Transmitters.
    [[nodiscard]] int TxSetDhcp(const Ipv4& ip, int value);
    [[nodiscard]] int TxSetIpConfig(const Ipv4& ip, const IpSetup& setup);
    [[nodiscard]] int TxSetGroupId(const Ipv4& ip, uint16_t group);
    [[nodiscard]] int TxSetBaudRate(const Ipv4& ip, uint32_t baudRate);
    [[nodiscard]] int TxSetMacAddress(const Ipv4& ip, const MacAddress& mac);
    [[nodiscard]] int TxCommand11(const Ipv4& ip, const uint8_t* buffer16);
    [[nodiscard]] int TxGetLinkStatus(const Ipv4& ip, int& status);
    [[nodiscard]] int TxGetHdcpStatus(const Ipv4& ip, int& status);
    [[nodiscard]] int TxGetVideoLock(const Ipv4& ip, int& status);
    [[nodiscard]] int TxGetGroupId(const Ipv4& ip, uint16_t& group);
    [[nodiscard]] int TxGetDhcp(const Ipv4& ip, int& dhcp);
    [[nodiscard]] int TxGetBaudRate(const Ipv4& ip, uint32_t& baudRate);
    [[nodiscard]] int TxGetIpConfig(const Ipv4& ip, IpSetup& setup);
    [[nodiscard]] int TxGetMacAddress(const Ipv4& ip, MacAddress& mac);
    [[nodiscard]] int TxSetDeviceName(const Ipv4& ip, const DeviceText32& name);
    [[nodiscard]] int TxGetDeviceName(const Ipv4& ip, DeviceText32& name);
    [[nodiscard]] int TxFactoryReset(const Ipv4& ip);
    [[nodiscard]] int TxCommand41(const Ipv4& ip, IpSetup& setup);
    [[nodiscard]] int TxReboot(const Ipv4& ip);
    [[nodiscard]] int TxSetVideoBitrate(const Ipv4& ip, int resolutionClass, uint16_t kbps);
    [[nodiscard]] int TxCommand259(const Ipv4& ip, Tx259Record& record);
    [[nodiscard]] int TxSetOutputPath(const Ipv4& ip, int path);
    [[nodiscard]] int TxSetDownscale(const Ipv4& ip, int inputClass, int outputClass);
    [[nodiscard]] int TxGetVideoBitrate(const Ipv4& ip, int resolutionClass, uint16_t& kbps);
    [[nodiscard]] int TxGetOutputPath(const Ipv4& ip, int& path);
    [[nodiscard]] int TxGetDownscale(const Ipv4& ip, int& fullHdOutput, int& hdOutput);
    // Both outputs have the same type, so their order matters: the transmitter's version first,
    // then the encoder's. The receiver counterpart has a single version.
    [[nodiscard]] int TxGetFirmwareVersions(const Ipv4& ip, DeviceText32& txVersion,
                                            DeviceText32& encoderVersion);

    // Receivers.
    [[nodiscard]] int RxSetDhcp(const Ipv4& ip, int value);
    [[nodiscard]] int RxSetIpConfig(const Ipv4& ip, const IpSetup& setup);
    [[nodiscard]] int RxSetGroupId(const Ipv4& ip, uint16_t group);
    [[nodiscard]] int RxSetBaudRate(const Ipv4& ip, uint32_t baudRate);
    [[nodiscard]] int RxSetMacAddress(const Ipv4& ip, const MacAddress& mac);
    [[nodiscard]] int RxCommand11(const Ipv4& ip, const uint8_t* buffer16);
    [[nodiscard]] int RxGetLinkStatus(const Ipv4& ip, int& status);
    [[nodiscard]] int RxGetHdcpStatus(const Ipv4& ip, int& status);
    [[nodiscard]] int RxGetVideoLock(const Ipv4& ip, int& status);
    [[nodiscard]] int RxGetGroupId(const Ipv4& ip, uint16_t& group);
    [[nodiscard]] int RxGetDhcp(const Ipv4& ip, int& dhcp);
    [[nodiscard]] int RxGetBaudRate(const Ipv4& ip, uint32_t& baudRate);
    [[nodiscard]] int RxGetIpConfig(const Ipv4& ip, IpSetup& setup);
    [[nodiscard]] int RxGetMacAddress(const Ipv4& ip, MacAddress& mac);
    [[nodiscard]] int RxSetDeviceName(const Ipv4& ip, const DeviceText32& name);
    [[nodiscard]] int RxGetDeviceName(const Ipv4& ip, DeviceText32& name);
    [[nodiscard]] int RxFactoryReset(const Ipv4& ip);
    [[nodiscard]] int RxCommand41(const Ipv4& ip, IpSetup& setup);
    [[nodiscard]] int RxReboot(const Ipv4& ip);
    [[nodiscard]] int RxSetScreenMode(const Ipv4& ip, int mode);
    [[nodiscard]] int RxCommand259(const Ipv4& ip, int& value);
    [[nodiscard]] int RxGetScreenMode(const Ipv4& ip, int& mode);
    [[nodiscard]] int RxGetSourceTxIp(const Ipv4& ip, Ipv4& txIp);
    [[nodiscard]] int RxSetOsdMode(const Ipv4& ip, int mode);
    [[nodiscard]] int RxGetOsdMode(const Ipv4& ip, int& mode);
    [[nodiscard]] int RxGetFirmwareVersion(const Ipv4& ip, DeviceText32& version);

    // Hands out the very link the commands use, not a copy, so changes made through it affect them
    // too. It is not const, so a const command set does not give it away.
    Link& link() { return link_; }
    // A device of each kind at `ip`, with this set's stop signal.
    Device Tx(const Ipv4& ip) const;
    // Const, like Tx(), although the named commands are not: through a const DeviceCommands a
    // caller can still obtain a Device, but cannot call the commands themselves.
    Device Rx(const Ipv4& ip) const;
    // May be null, which means that no signal was given; check before dereferencing.
    const StopSignal* stop() const { return stop_; }

private:
    // As a reference it cannot be pointed at another link later, and it rules out assigning one
    // command set to another. A copied set works on the same link.
    Link& link_;
    // Not owned and never deleted here. Copies of this object share the same signal.
    const StopSignal* stop_;
};

}  // namespace kora
