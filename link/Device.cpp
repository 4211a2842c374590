/*
 * Turns typed calls into request payloads and replies back into values for one device, reached
 * either through a shared Link or over an ExchangeChannel. Setters lay out their bytes and go
 * through Set, while readers pass a decoder to Get; both send with Exchange and finish in Done,
 * which informs the hook. Commands that belong to one kind pass through Is first, so a call on the
 * wrong kind sends nothing. Results are 0 or a failure code, and the reason for a wrong kind or an
 * undecodable reply is left in the last link error.
 */
#include "link/Device.h"

#include <algorithm>
#include <array>

#include "link/CommandCodes.h"
#include "link/Exchange.h"
#include "link/Link.h"
#include "link/LinkError.h"
#include "link/ReplyDecoders.h"

namespace kora {

namespace {

constexpr size_t kCommand11Size = 16;

// Drops everything above the low 8 bits without a range check: 256 becomes 0 and -1 becomes 255.
uint8_t LowByte(int value) {
    return static_cast<uint8_t>(value & 0xFF);
}

// On/off commands send 1 only for the caller's 1.
uint8_t OnOff(int value) {
    // Any other value counts as off, so 2 and -1 both send 0.
    return value == 1 ? 1 : 0;
}

}  // namespace

// The device keeps a pointer to the link, so the link must outlive it. Its stop signal is a child
// of two, the caller's and the link's own, so that shutting down the link also reaches exchanges
// under way here.
Device::Device(Link& link, const Ipv4& ip, SetupKind kind, const StopSignal& stop)
    : link_(&link),
      clock_(&link.clock()),
      ip_(ip),
      kind_(kind),
      stop_(StopSignal::ChildOf({&stop, &link.Stopping()})) {}

// Leaves link_ out of the list: Exchange and Diagnostic take the channel route only while link_ is
// null. The channel and the clock are kept by pointer and must outlive the device.
Device::Device(ExchangeChannel& channel, const Clock& clock, const Ipv4& ip, SetupKind kind,
               const StopSignal& stop)
    : channel_(&channel), clock_(&clock), ip_(ip), kind_(kind), stop_(stop) {}

int Device::Exchange(int code, std::span<const uint8_t> payload, CommandSet& reply) {
    // `payload` may be a whole firmware piece: it goes into the frame without a copy first.
    if (link_ != nullptr) {
        // The reply must carry the request's code plus one, so 25 is answered by 26.
        return ExchangeCommand(*link_, ip_, code, payload, reply, code + 1, &stop_);
    }
    return ExchangeOver(*channel_, *clock_, code, payload, reply, code + 1, &stop_, nullptr);
}

// For a request encoded beforehand: the caller names the reply code, since none is derived from
// the request here.
int Device::Exchange(const EncodedRequest& request, int expectedCode, CommandSet& reply) {
    if (link_ != nullptr) {
        return ExchangeCommand(*link_, ip_, request, reply, expectedCode, &stop_);
    }
    return ExchangeOver(*channel_, *clock_, request, reply, expectedCode, &stop_, nullptr);
}

// Passes the result through unchanged after telling the hook, which hears of failures as well as
// successes. Set and Get come here once per command; calls turned away before sending do not.
int Device::Done(int result) {
    if (hook_) {
        hook_(result);
    }
    return result;
}

// Must come before the exchange, because codes from 257 up are reused: 261 sets the output path on
// a transmitter but reads the screen mode on a receiver.
bool Device::Is(SetupKind kind) {
    if (kind_ == kind) {
        return true;
    }
    SetLastLinkError(LinkError::kWrongKind);
    return false;
}

// Reports the reply's code, not the request's. Over a channel there is no link to write to, so
// nothing is reported.
void Device::Diagnostic(int code, int length, int needed) {
    if (link_ != nullptr) {
        link_->DiagnosticF("reply %d too short: %d bytes, needs %d\n", code + 1, length, needed);
    }
}

// A setter: the reply's code is all that counts; its payload is not read.
int Device::Set(int code, std::span<const uint8_t> payload) {
    CommandSet reply;
    return Done(Exchange(code, payload, reply));
}

int Device::SetByte(int code, uint8_t value) {
    return Set(code, {&value, 1});
}

// A reader: one request byte (0 or a selector), then `decode(payload, &bytesNeeded)` writes
// the caller's destination only when it succeeds.
template <typename Decode>
int Device::Get(int code, uint8_t selector, Decode decode) {
    CommandSet reply;
    // No reply to decode: the caller's destination stays untouched and no link error is set at
    // this level.
    if (Exchange(code, {&selector, 1}, reply) != 0) {
        return Done(-1);
    }
    int bytesNeeded = 0;
    if (decode(ReplyBytes(reply.payload), &bytesNeeded) == 0) {
        return Done(0);
    }
    // A failed decode has two causes. A positive count means the payload ended early; zero means
    // that length was not the problem, which is reported as the device's refusal.
    if (bytesNeeded > 0) {
        Diagnostic(code, reply.length(), bytesNeeded);
    }
    // Set before Done, so a hook that looks up the last link error finds this one.
    SetLastLinkError(bytesNeeded > 0 ? LinkError::kReplyTooShort : LinkError::kDeviceRefused);
    return Done(-1);
}

template <typename Value>
int Device::GetValue(int code, uint8_t selector, Value& out,
                     int (*decoder)(std::span<const uint8_t>, Value&, int*)) {
    return Get(code, selector,
               [&](ReplyBytes p, int* bytesNeeded) { return decoder(p, out, bytesNeeded); });
}

// Both kinds.

int Device::SetDhcp(int value) {
    return SetByte(commands::kSetDhcp, OnOff(value));
}

int Device::SetIpConfig(const IpSetup& setup) {
    // Address at offset 0, netmask at 4, gateway at 8.
    std::array<uint8_t, 12> bytes{};
    std::copy(setup.ipAddress.begin(), setup.ipAddress.end(), bytes.begin());
    std::copy(setup.netmask.begin(), setup.netmask.end(), bytes.begin() + 4);
    std::copy(setup.gateway.begin(), setup.gateway.end(), bytes.begin() + 8);
    return Set(commands::kSetIpConfig, bytes);
}

int Device::SetGroupId(uint16_t group) {
    // High byte first: group 300 goes out as 01 2C.
    const std::array<uint8_t, 2> bytes{static_cast<uint8_t>(group >> 8),
                                       static_cast<uint8_t>(group & 0xFF)};
    return Set(commands::kSetGroupId, bytes);
}

int Device::SetBaudRate(uint32_t baudRate) {
    // Most significant byte first: 115200 goes out as 00 01 C2 00.
    const std::array<uint8_t, 4> bytes{
        static_cast<uint8_t>(baudRate >> 24), static_cast<uint8_t>((baudRate >> 16) & 0xFF),
        static_cast<uint8_t>((baudRate >> 8) & 0xFF), static_cast<uint8_t>(baudRate & 0xFF)};
    return Set(commands::kSetBaudRate, bytes);
}

int Device::SetMacAddress(const MacAddress& mac) {
    return Set(commands::kSetMacAddress, mac);
}

// The pointer must lead to at least 16 readable bytes. Null returns -1 with nothing sent, no hook
// call and no link error set.
int Device::Command11(const uint8_t* buffer16) {
    if (buffer16 == nullptr) {
        return -1;
    }
    return Set(commands::kCommand11, {buffer16, kCommand11Size});
}

int Device::GetLinkStatus(int& status) {
    return GetValue(commands::kGetLinkStatus, 0, status, &DecodeByteValue);
}
int Device::GetHdcpStatus(int& status) {
    return GetValue(commands::kGetHdcpStatus, 0, status, &DecodeByteValue);
}
int Device::GetVideoLock(int& status) {
    return GetValue(commands::kGetVideoLock, 0, status, &DecodeByteValue);
}
int Device::GetGroupId(uint16_t& group) {
    return GetValue(commands::kGetGroupId, 0, group, &DecodeWordValue);
}
int Device::GetDhcp(int& dhcp) {
    return GetValue(commands::kGetDhcp, 0, dhcp, &DecodeByteValue);
}
int Device::GetBaudRate(uint32_t& baudRate) {
    return GetValue(commands::kGetBaudRate, 0, baudRate, &DecodeLongValue);
}
int Device::GetIpConfig(IpSetup& setup) {
    return GetValue(commands::kGetIpConfig, 0, setup, &DecodeIpConfig);
}
int Device::GetMacAddress(MacAddress& mac) {
    return GetValue(commands::kGetMacAddress, 0, mac, &DecodeMacAddress);
}
int Device::SetDeviceName(const DeviceText32& name) {
    return Set(commands::kSetDeviceName, name);
}
int Device::GetDeviceName(DeviceText32& name) {
    return GetValue(commands::kGetDeviceName, 0, name, &DecodeText32);
}
int Device::FactoryReset() {
    return SetByte(commands::kFactoryReset, 0);
}
int Device::Command41(IpSetup& setup) {
    return GetValue(commands::kCommand41, 0, setup, &DecodeIpSetupBlock);
}
int Device::Reboot() {
    return SetByte(commands::kReboot, 0);
}

// Transmitters.

int Device::SetVideoBitrate(int resolutionClass, uint16_t kbps) {
    // The class, then the rate with its high byte first: class 1 at 8000 kbps is 01 1F 40.
    const std::array<uint8_t, 3> bytes{LowByte(resolutionClass), static_cast<uint8_t>(kbps >> 8),
                                       static_cast<uint8_t>(kbps & 0xFF)};
    return Is(SetupKind::kTx) ? Set(commands::tx::kSetVideoBitrate, bytes) : -1;
}
// A record count of 0 in the reply returns -1 yet still fills the record's head, so a failure here
// doesn't mean an untouched destination. A count of 2 gives a furtherCount of 1 and takes at least
// 262 bytes.
int Device::Command259(Tx259Record& record) {
    return Is(SetupKind::kTx) ? GetValue(commands::tx::kCommand259, 0, record, &DecodeTx259Record)
                              : -1;
}
int Device::SetOutputPath(int path) {
    return Is(SetupKind::kTx) ? SetByte(commands::tx::kSetOutputPath, LowByte(path)) : -1;
}
int Device::SetDownscale(int inputClass, int outputClass) {
    const std::array<uint8_t, 2> bytes{LowByte(inputClass), LowByte(outputClass)};
    return Is(SetupKind::kTx) ? Set(commands::tx::kSetDownscale, bytes) : -1;
}
int Device::GetVideoBitrate(int resolutionClass, uint16_t& kbps) {
    // The selector says which class to read; the reply is decoded as the rate alone.
    return Is(SetupKind::kTx) ? GetValue(commands::tx::kGetVideoBitrate, LowByte(resolutionClass),
                                         kbps, &DecodeWordValue)
                              : -1;
}
int Device::GetOutputPath(int& path) {
    return Is(SetupKind::kTx) ? GetValue(commands::tx::kGetOutputPath, 0, path, &DecodeByteValue)
                              : -1;
}
int Device::GetDownscale(int& fullHdOutput, int& hdOutput) {
    if (!Is(SetupKind::kTx)) {
        return -1;
    }
    // Two destinations don't fit GetValue's single one, so the lambda hands both to the decoder.
    return Get(commands::tx::kGetDownscale, 0, [&](ReplyBytes p, int* bytesNeeded) {
        return DecodeDownscale(p, fullHdOutput, hdOutput, bytesNeeded);
    });
}
int Device::GetFirmwareVersions(DeviceText32& txVersion, DeviceText32& encoderVersion) {
    if (!Is(SetupKind::kTx)) {
        return -1;
    }
    return Get(commands::tx::kGetFirmwareVersions, 0, [&](ReplyBytes p, int* bytesNeeded) {
        return DecodeFirmwareVersions(p, txVersion, encoderVersion, bytesNeeded);
    });
}

// Receivers.

int Device::SetScreenMode(int mode) {
    return Is(SetupKind::kRx) ? SetByte(commands::rx::kSetScreenMode, OnOff(mode)) : -1;
}
// Shares its name and code number with the transmitter's command; the argument's type picks the
// overload, and the kind check keeps each to its own devices.
int Device::Command259(int& value) {
    return Is(SetupKind::kRx) ? GetValue(commands::rx::kCommand259, 0, value, &DecodeByteValue)
                              : -1;
}
int Device::GetScreenMode(int& mode) {
    return Is(SetupKind::kRx) ? GetValue(commands::rx::kGetScreenMode, 0, mode, &DecodeByteValue)
                              : -1;
}
int Device::GetSourceTxIp(Ipv4& txIp) {
    return Is(SetupKind::kRx) ? GetValue(commands::rx::kGetSourceTxIp, 0, txIp, &DecodeAddress)
                              : -1;
}
int Device::SetOsdMode(int mode) {
    // Unlike SetScreenMode, passes the low byte on as it is, so modes above 1 reach the device.
    return Is(SetupKind::kRx) ? SetByte(commands::rx::kSetOsdMode, LowByte(mode)) : -1;
}
int Device::GetOsdMode(int& mode) {
    return Is(SetupKind::kRx) ? GetValue(commands::rx::kGetOsdMode, 0, mode, &DecodeFirstByteValue)
                              : -1;
}
int Device::GetFirmwareVersion(DeviceText32& version) {
    return Is(SetupKind::kRx)
               ? GetValue(commands::rx::kGetFirmwareVersion, 0, version, &DecodeText32)
               : -1;
}

}  // namespace kora
