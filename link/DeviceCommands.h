#pragma once

#include <array>
#include <cstdint>

#include "link/CommandSet.h"

namespace kora {

class Link;
class StopSignal;

using DeviceText32 = std::array<uint8_t, 32>;  // name or version field, zero padded
using MacAddress = std::array<uint8_t, 6>;     // display order

// Address, netmask and gateway of a device (commands 3, 25, 41).
struct IpSetup {
    Ipv4 ipAddress{};
    Ipv4 netmask{};
    Ipv4 gateway{};

    bool operator==(const IpSetup&) const = default;
};

// Reply record of the transmitter's command 259: the head, the first entry and up to four
// further entries (further entries beyond furtherCount are left as they were).
struct Tx259Record {
    std::array<uint8_t, 4> head{};
    std::array<uint8_t, 128> firstEntry{};
    int furtherCount = 0;
    std::array<std::array<uint8_t, 128>, 4> furtherEntries{};
};

// The command set of both device kinds. Every function takes the device's address first and
// returns 0 on success or -1 on failure; a destination is written only on success. Each call is
// one exchange on `link`; `stop` (optional) ends a running exchange early, as a failure.
// Setters do not read their reply's payload. A reader fails when its reply is shorter than the
// bytes it reads ("reply %d too short: %d bytes, needs %d\n" on the link's diagnostic output)
// or when the reply's status byte says no (commands 25 and Tx 259). Commands 1 to 41 and 240
// share one implementation for both kinds; reply layouts are decoded by link/ReplyDecoders.h.
class DeviceCommands {
public:
    explicit DeviceCommands(Link& link, const StopSignal* stop = nullptr)
        : link_(link), stop_(stop) {}

    // Transmitters.
    int TxSetDhcp(const Ipv4& ip, int value);
    int TxSetIpConfig(const Ipv4& ip, const IpSetup& setup);
    int TxSetGroupId(const Ipv4& ip, uint16_t groupId);
    int TxSetBaudRate(const Ipv4& ip, uint32_t baudRate);
    int TxSetMacAddress(const Ipv4& ip, const MacAddress& mac);
    int TxCommand11(const Ipv4& ip, const uint8_t* buffer16);
    int TxGetLinkStatus(const Ipv4& ip, int& status);
    int TxGetHdcpStatus(const Ipv4& ip, int& status);
    int TxGetVideoLock(const Ipv4& ip, int& status);
    int TxGetGroupId(const Ipv4& ip, uint16_t& groupId);
    int TxGetDhcp(const Ipv4& ip, int& dhcp);
    int TxGetBaudRate(const Ipv4& ip, uint32_t& baudRate);
    int TxGetIpConfig(const Ipv4& ip, IpSetup& setup);
    int TxGetMacAddress(const Ipv4& ip, MacAddress& mac);
    int TxSetDeviceName(const Ipv4& ip, const DeviceText32& name);
    int TxGetDeviceName(const Ipv4& ip, DeviceText32& name);
    int TxFactoryReset(const Ipv4& ip);
    int TxCommand41(const Ipv4& ip, IpSetup& setup);
    int TxReboot(const Ipv4& ip);
    int TxSetVideoBitrate(const Ipv4& ip, int resolutionClass, uint16_t kbps);
    int TxCommand259(const Ipv4& ip, Tx259Record& record);
    int TxSetOutputPath(const Ipv4& ip, int path);
    int TxSetDownscale(const Ipv4& ip, int inputClass, int outputClass);
    int TxGetVideoBitrate(const Ipv4& ip, int resolutionClass, uint16_t& kbps);
    int TxGetOutputPath(const Ipv4& ip, int& path);
    int TxGetDownscale(const Ipv4& ip, int& fullHdOutput, int& hdOutput);
    int TxGetFirmwareVersions(const Ipv4& ip, DeviceText32& txVersion,
                              DeviceText32& encoderVersion);

    // Receivers.
    int RxSetDhcp(const Ipv4& ip, int value);
    int RxSetIpConfig(const Ipv4& ip, const IpSetup& setup);
    int RxSetGroupId(const Ipv4& ip, uint16_t groupId);
    int RxSetBaudRate(const Ipv4& ip, uint32_t baudRate);
    int RxSetMacAddress(const Ipv4& ip, const MacAddress& mac);
    int RxCommand11(const Ipv4& ip, const uint8_t* buffer16);
    int RxGetLinkStatus(const Ipv4& ip, int& status);
    int RxGetHdcpStatus(const Ipv4& ip, int& status);
    int RxGetVideoLock(const Ipv4& ip, int& status);
    int RxGetGroupId(const Ipv4& ip, uint16_t& groupId);
    int RxGetDhcp(const Ipv4& ip, int& dhcp);
    int RxGetBaudRate(const Ipv4& ip, uint32_t& baudRate);
    int RxGetIpConfig(const Ipv4& ip, IpSetup& setup);
    int RxGetMacAddress(const Ipv4& ip, MacAddress& mac);
    int RxSetDeviceName(const Ipv4& ip, const DeviceText32& name);
    int RxGetDeviceName(const Ipv4& ip, DeviceText32& name);
    int RxFactoryReset(const Ipv4& ip);
    int RxCommand41(const Ipv4& ip, IpSetup& setup);
    int RxReboot(const Ipv4& ip);
    int RxSetScreenMode(const Ipv4& ip, int mode);
    int RxCommand259(const Ipv4& ip, int& value);
    int RxGetScreenMode(const Ipv4& ip, int& mode);
    int RxGetSourceTxIp(const Ipv4& ip, Ipv4& txIp);
    int RxSetOsdMode(const Ipv4& ip, int mode);
    int RxGetOsdMode(const Ipv4& ip, int& mode);
    int RxGetFirmwareVersion(const Ipv4& ip, DeviceText32& version);

    Link& link() { return link_; }
    const StopSignal* stop() const { return stop_; }

private:
    Link& link_;
    const StopSignal* stop_;
};

}  // namespace kora
