#include "link/DeviceCommands.h"

#include <algorithm>
#include <array>
#include <span>

#include "link/Exchange.h"
#include "link/Link.h"
#include "link/LinkError.h"
#include "link/ReplyDecoders.h"

namespace kora {

namespace {

// Request codes; the reply to each carries the code + 1.
constexpr int kSetDhcp = 1;
constexpr int kSetIpConfig = 3;
constexpr int kSetGroupId = 5;
constexpr int kSetBaudRate = 7;
constexpr int kSetMacAddress = 9;
constexpr int kCommand11 = 11;
constexpr int kGetLinkStatus = 13;
constexpr int kGetHdcpStatus = 15;
constexpr int kGetVideoLock = 17;
constexpr int kGetGroupId = 19;
constexpr int kGetDhcp = 21;
constexpr int kGetBaudRate = 23;
constexpr int kGetIpConfig = 25;
constexpr int kGetMacAddress = 27;
constexpr int kSetDeviceName = 29;
constexpr int kGetDeviceName = 31;
constexpr int kFactoryReset = 35;
constexpr int kCommand41 = 41;
constexpr int kReboot = 240;

constexpr int kTxSetVideoBitrate = 257;
constexpr int kTxCommand259 = 259;
constexpr int kTxSetOutputPath = 261;
constexpr int kTxSetDownscale = 263;
constexpr int kTxGetVideoBitrate = 265;
constexpr int kTxGetOutputPath = 267;
constexpr int kTxGetDownscale = 269;
constexpr int kTxGetFirmwareVersions = 271;

constexpr int kRxSetScreenMode = 257;
constexpr int kRxCommand259 = 259;
constexpr int kRxGetScreenMode = 261;
constexpr int kRxGetSourceTxIp = 263;
constexpr int kRxSetOsdMode = 265;
constexpr int kRxGetOsdMode = 267;
constexpr int kRxGetFirmwareVersion = 269;

constexpr size_t kCommand11Size = 16;

// The device one command goes to, and the link and stop signal it goes through.
struct Target {
    Link& link;
    const StopSignal* stop;
    const Ipv4& ip;
};

uint8_t LowByte(int value) {
    return static_cast<uint8_t>(value & 0xFF);
}

// On/off commands send 1 only for the caller's 1.
uint8_t OnOff(int value) {
    return value == 1 ? 1 : 0;
}

int Exchange(const Target& t, int code, std::span<const uint8_t> request, CommandSet& reply) {
    CommandSet set;
    set.code = code;
    set.payload.assign(request.begin(), request.end());
    return ExchangeCommand(t.link, t.ip, set, reply, code + 1, t.stop);
}

// A setter: the reply's code is all that counts; its payload is not read.
int Set(const Target& t, int code, std::span<const uint8_t> request) {
    CommandSet reply;
    return Exchange(t, code, request, reply);
}

int SetByte(const Target& t, int code, uint8_t value) {
    return Set(t, code, {&value, 1});
}

// A reader: one request byte (0 or a selector), then `decode(payload, &bytesNeeded)` writes
// the caller's destination only when it succeeds.
template <typename Decode>
int Get(const Target& t, int code, uint8_t selector, Decode decode) {
    CommandSet reply;
    if (Exchange(t, code, {&selector, 1}, reply) != 0) {
        return -1;
    }
    int bytesNeeded = 0;
    if (decode(ReplyBytes(reply.payload), &bytesNeeded) == 0) {
        return 0;
    }
    if (bytesNeeded > 0) {
        t.link.DiagnosticF("reply %d too short: %d bytes, needs %d\n", code + 1, reply.length(),
                           bytesNeeded);
    }
    SetLastLinkError(bytesNeeded > 0 ? LinkError::kReplyTooShort : LinkError::kDeviceRefused);
    return -1;
}

template <typename Value>
int GetValue(const Target& t, int code, uint8_t selector, Value& out,
             int (*decoder)(ReplyBytes, Value&, int*)) {
    return Get(t, code, selector,
               [&](ReplyBytes p, int* bytesNeeded) { return decoder(p, out, bytesNeeded); });
}

// Commands common to both kinds: one implementation, called by both families.

int SetDhcp(const Target& t, int value) {
    return SetByte(t, kSetDhcp, OnOff(value));
}

int SetIpConfig(const Target& t, const IpSetup& setup) {
    std::array<uint8_t, 12> bytes{};
    std::copy(setup.ipAddress.begin(), setup.ipAddress.end(), bytes.begin());
    std::copy(setup.netmask.begin(), setup.netmask.end(), bytes.begin() + 4);
    std::copy(setup.gateway.begin(), setup.gateway.end(), bytes.begin() + 8);
    return Set(t, kSetIpConfig, bytes);
}

int SetGroupId(const Target& t, uint16_t groupId) {
    const std::array<uint8_t, 2> bytes{static_cast<uint8_t>(groupId >> 8),
                                       static_cast<uint8_t>(groupId & 0xFF)};
    return Set(t, kSetGroupId, bytes);
}

int SetBaudRate(const Target& t, uint32_t baudRate) {
    const std::array<uint8_t, 4> bytes{
        static_cast<uint8_t>(baudRate >> 24), static_cast<uint8_t>((baudRate >> 16) & 0xFF),
        static_cast<uint8_t>((baudRate >> 8) & 0xFF), static_cast<uint8_t>(baudRate & 0xFF)};
    return Set(t, kSetBaudRate, bytes);
}

int SetMacAddress(const Target& t, const MacAddress& mac) {
    return Set(t, kSetMacAddress, mac);
}

int Command11(const Target& t, const uint8_t* buffer16) {
    if (buffer16 == nullptr) {
        return -1;
    }
    return Set(t, kCommand11, {buffer16, kCommand11Size});
}

int SetDeviceName(const Target& t, const DeviceText32& name) {
    return Set(t, kSetDeviceName, name);
}

int GetInt(const Target& t, int code, int& out) {
    return GetValue(t, code, 0, out, &DecodeByteValue);
}

int GetGroupId(const Target& t, uint16_t& out) {
    return GetValue(t, kGetGroupId, 0, out, &DecodeWordValue);
}

int GetBaudRate(const Target& t, uint32_t& out) {
    return GetValue(t, kGetBaudRate, 0, out, &DecodeLongValue);
}

int GetIpConfig(const Target& t, IpSetup& out) {
    return GetValue(t, kGetIpConfig, 0, out, &DecodeIpConfig);
}

int GetMacAddress(const Target& t, MacAddress& out) {
    return GetValue(t, kGetMacAddress, 0, out, &DecodeMacAddress);
}

int GetDeviceName(const Target& t, DeviceText32& out) {
    return GetValue(t, kGetDeviceName, 0, out, &DecodeText32);
}

int Command41(const Target& t, IpSetup& out) {
    return GetValue(t, kCommand41, 0, out, &DecodeIpSetupBlock);
}

}  // namespace

// Transmitters.

int DeviceCommands::TxSetDhcp(const Ipv4& ip, int value) {
    return SetDhcp(Target{link_, stop_, ip}, value);
}
int DeviceCommands::TxSetIpConfig(const Ipv4& ip, const IpSetup& setup) {
    return SetIpConfig(Target{link_, stop_, ip}, setup);
}
int DeviceCommands::TxSetGroupId(const Ipv4& ip, uint16_t groupId) {
    return SetGroupId(Target{link_, stop_, ip}, groupId);
}
int DeviceCommands::TxSetBaudRate(const Ipv4& ip, uint32_t baudRate) {
    return SetBaudRate(Target{link_, stop_, ip}, baudRate);
}
int DeviceCommands::TxSetMacAddress(const Ipv4& ip, const MacAddress& mac) {
    return SetMacAddress(Target{link_, stop_, ip}, mac);
}
int DeviceCommands::TxCommand11(const Ipv4& ip, const uint8_t* buffer16) {
    return Command11(Target{link_, stop_, ip}, buffer16);
}
int DeviceCommands::TxGetLinkStatus(const Ipv4& ip, int& status) {
    return GetInt(Target{link_, stop_, ip}, kGetLinkStatus, status);
}
int DeviceCommands::TxGetHdcpStatus(const Ipv4& ip, int& status) {
    return GetInt(Target{link_, stop_, ip}, kGetHdcpStatus, status);
}
int DeviceCommands::TxGetVideoLock(const Ipv4& ip, int& status) {
    return GetInt(Target{link_, stop_, ip}, kGetVideoLock, status);
}
int DeviceCommands::TxGetGroupId(const Ipv4& ip, uint16_t& groupId) {
    return GetGroupId(Target{link_, stop_, ip}, groupId);
}
int DeviceCommands::TxGetDhcp(const Ipv4& ip, int& dhcp) {
    return GetInt(Target{link_, stop_, ip}, kGetDhcp, dhcp);
}
int DeviceCommands::TxGetBaudRate(const Ipv4& ip, uint32_t& baudRate) {
    return GetBaudRate(Target{link_, stop_, ip}, baudRate);
}
int DeviceCommands::TxGetIpConfig(const Ipv4& ip, IpSetup& setup) {
    return GetIpConfig(Target{link_, stop_, ip}, setup);
}
int DeviceCommands::TxGetMacAddress(const Ipv4& ip, MacAddress& mac) {
    return GetMacAddress(Target{link_, stop_, ip}, mac);
}
int DeviceCommands::TxSetDeviceName(const Ipv4& ip, const DeviceText32& name) {
    return SetDeviceName(Target{link_, stop_, ip}, name);
}
int DeviceCommands::TxGetDeviceName(const Ipv4& ip, DeviceText32& name) {
    return GetDeviceName(Target{link_, stop_, ip}, name);
}
int DeviceCommands::TxFactoryReset(const Ipv4& ip) {
    return SetByte(Target{link_, stop_, ip}, kFactoryReset, 0);
}
int DeviceCommands::TxCommand41(const Ipv4& ip, IpSetup& setup) {
    return Command41(Target{link_, stop_, ip}, setup);
}
int DeviceCommands::TxReboot(const Ipv4& ip) {
    return SetByte(Target{link_, stop_, ip}, kReboot, 0);
}

int DeviceCommands::TxSetVideoBitrate(const Ipv4& ip, int resolutionClass, uint16_t kbps) {
    const std::array<uint8_t, 3> bytes{LowByte(resolutionClass), static_cast<uint8_t>(kbps >> 8),
                                       static_cast<uint8_t>(kbps & 0xFF)};
    return Set(Target{link_, stop_, ip}, kTxSetVideoBitrate, bytes);
}
int DeviceCommands::TxCommand259(const Ipv4& ip, Tx259Record& record) {
    return GetValue(Target{link_, stop_, ip}, kTxCommand259, 0, record, &DecodeTx259Record);
}
int DeviceCommands::TxSetOutputPath(const Ipv4& ip, int path) {
    return SetByte(Target{link_, stop_, ip}, kTxSetOutputPath, LowByte(path));
}
int DeviceCommands::TxSetDownscale(const Ipv4& ip, int inputClass, int outputClass) {
    const std::array<uint8_t, 2> bytes{LowByte(inputClass), LowByte(outputClass)};
    return Set(Target{link_, stop_, ip}, kTxSetDownscale, bytes);
}
int DeviceCommands::TxGetVideoBitrate(const Ipv4& ip, int resolutionClass, uint16_t& kbps) {
    return GetValue(Target{link_, stop_, ip}, kTxGetVideoBitrate, LowByte(resolutionClass), kbps,
                    &DecodeWordValue);
}
int DeviceCommands::TxGetOutputPath(const Ipv4& ip, int& path) {
    return GetInt(Target{link_, stop_, ip}, kTxGetOutputPath, path);
}
int DeviceCommands::TxGetDownscale(const Ipv4& ip, int& fullHdOutput, int& hdOutput) {
    return Get(Target{link_, stop_, ip}, kTxGetDownscale, 0, [&](ReplyBytes p, int* bytesNeeded) {
        return DecodeDownscale(p, fullHdOutput, hdOutput, bytesNeeded);
    });
}
int DeviceCommands::TxGetFirmwareVersions(const Ipv4& ip, DeviceText32& txVersion,
                                          DeviceText32& encoderVersion) {
    return Get(Target{link_, stop_, ip}, kTxGetFirmwareVersions, 0,
               [&](ReplyBytes p, int* bytesNeeded) {
                   return DecodeFirmwareVersions(p, txVersion, encoderVersion, bytesNeeded);
               });
}

// Receivers.

int DeviceCommands::RxSetDhcp(const Ipv4& ip, int value) {
    return SetDhcp(Target{link_, stop_, ip}, value);
}
int DeviceCommands::RxSetIpConfig(const Ipv4& ip, const IpSetup& setup) {
    return SetIpConfig(Target{link_, stop_, ip}, setup);
}
int DeviceCommands::RxSetGroupId(const Ipv4& ip, uint16_t groupId) {
    return SetGroupId(Target{link_, stop_, ip}, groupId);
}
int DeviceCommands::RxSetBaudRate(const Ipv4& ip, uint32_t baudRate) {
    return SetBaudRate(Target{link_, stop_, ip}, baudRate);
}
int DeviceCommands::RxSetMacAddress(const Ipv4& ip, const MacAddress& mac) {
    return SetMacAddress(Target{link_, stop_, ip}, mac);
}
int DeviceCommands::RxCommand11(const Ipv4& ip, const uint8_t* buffer16) {
    return Command11(Target{link_, stop_, ip}, buffer16);
}
int DeviceCommands::RxGetLinkStatus(const Ipv4& ip, int& status) {
    return GetInt(Target{link_, stop_, ip}, kGetLinkStatus, status);
}
int DeviceCommands::RxGetHdcpStatus(const Ipv4& ip, int& status) {
    return GetInt(Target{link_, stop_, ip}, kGetHdcpStatus, status);
}
int DeviceCommands::RxGetVideoLock(const Ipv4& ip, int& status) {
    return GetInt(Target{link_, stop_, ip}, kGetVideoLock, status);
}
int DeviceCommands::RxGetGroupId(const Ipv4& ip, uint16_t& groupId) {
    return GetGroupId(Target{link_, stop_, ip}, groupId);
}
int DeviceCommands::RxGetDhcp(const Ipv4& ip, int& dhcp) {
    return GetInt(Target{link_, stop_, ip}, kGetDhcp, dhcp);
}
int DeviceCommands::RxGetBaudRate(const Ipv4& ip, uint32_t& baudRate) {
    return GetBaudRate(Target{link_, stop_, ip}, baudRate);
}
int DeviceCommands::RxGetIpConfig(const Ipv4& ip, IpSetup& setup) {
    return GetIpConfig(Target{link_, stop_, ip}, setup);
}
int DeviceCommands::RxGetMacAddress(const Ipv4& ip, MacAddress& mac) {
    return GetMacAddress(Target{link_, stop_, ip}, mac);
}
int DeviceCommands::RxSetDeviceName(const Ipv4& ip, const DeviceText32& name) {
    return SetDeviceName(Target{link_, stop_, ip}, name);
}
int DeviceCommands::RxGetDeviceName(const Ipv4& ip, DeviceText32& name) {
    return GetDeviceName(Target{link_, stop_, ip}, name);
}
int DeviceCommands::RxFactoryReset(const Ipv4& ip) {
    return SetByte(Target{link_, stop_, ip}, kFactoryReset, 0);
}
int DeviceCommands::RxCommand41(const Ipv4& ip, IpSetup& setup) {
    return Command41(Target{link_, stop_, ip}, setup);
}
int DeviceCommands::RxReboot(const Ipv4& ip) {
    return SetByte(Target{link_, stop_, ip}, kReboot, 0);
}

int DeviceCommands::RxSetScreenMode(const Ipv4& ip, int mode) {
    return SetByte(Target{link_, stop_, ip}, kRxSetScreenMode, OnOff(mode));
}
int DeviceCommands::RxCommand259(const Ipv4& ip, int& value) {
    return GetInt(Target{link_, stop_, ip}, kRxCommand259, value);
}
int DeviceCommands::RxGetScreenMode(const Ipv4& ip, int& mode) {
    return GetInt(Target{link_, stop_, ip}, kRxGetScreenMode, mode);
}
int DeviceCommands::RxGetSourceTxIp(const Ipv4& ip, Ipv4& txIp) {
    return GetValue(Target{link_, stop_, ip}, kRxGetSourceTxIp, 0, txIp, &DecodeAddress);
}
int DeviceCommands::RxSetOsdMode(const Ipv4& ip, int mode) {
    return SetByte(Target{link_, stop_, ip}, kRxSetOsdMode, LowByte(mode));
}
int DeviceCommands::RxGetOsdMode(const Ipv4& ip, int& mode) {
    return GetValue(Target{link_, stop_, ip}, kRxGetOsdMode, 0, mode, &DecodeFirstByteValue);
}
int DeviceCommands::RxGetFirmwareVersion(const Ipv4& ip, DeviceText32& version) {
    return GetValue(Target{link_, stop_, ip}, kRxGetFirmwareVersion, 0, version, &DecodeText32);
}

}  // namespace kora
