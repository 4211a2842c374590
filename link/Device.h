#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "common/DeviceTypes.h"
#include "common/StopSignal.h"
#include "link/CommandSet.h"
#include "link/Exchange.h"

namespace kora {

class Clock;
class ExchangeChannel;
class Link;

// Reply record of the transmitter's command 259: the head, the first entry and up to four
// further entries (further entries beyond furtherCount are left as they were).
struct Tx259Record {
    std::array<uint8_t, 4> head{};
    std::array<uint8_t, 128> firstEntry{};
    int furtherCount = 0;
    std::array<std::array<uint8_t, 128>, 4> furtherEntries{};
};

// One device as the program talks to it: the link, its address, its kind and a stop signal.
// Every command is one exchange and returns 0 on success or -1 on failure, with the reason in
// LastLinkError(); a destination is written only on success. Setters do not read their reply's
// payload. A reader fails when its reply is shorter than the bytes it reads ("reply %d too
// short: %d bytes, needs %d\n" on the link's diagnostic output) or when the reply's status byte
// says no (commands 25 and Tx 259). A command that the device's kind does not have fails
// without sending anything. Once the stop signal fires, a running exchange ends and no further
// one is sent. Reply layouts are decoded by link/ReplyDecoders.h.
class Device {
public:
    // Called after every command with its result, on the thread of the command (so
    // LastLinkError() is that command's reason).
    using ResultHook = std::function<void(int result)>;

    // The device's stop signal fires with `stop` and with the link's Stopping().
    Device(Link& link, const Ipv4& ip, SetupKind kind, const StopSignal& stop = StopSignal());
    // Exchanges over `channel` alone, timed by `clock`; for a scripted device in tests.
    Device(ExchangeChannel& channel, const Clock& clock, const Ipv4& ip, SetupKind kind,
           const StopSignal& stop = StopSignal());

    const Ipv4& ip() const { return ip_; }
    SetupKind kind() const { return kind_; }
    bool IsTx() const { return kind_ == SetupKind::kTx; }
    const StopSignal& stop() const { return stop_; }
    // The link the exchanges go over; null for a device on a channel of its own.
    Link* link() const { return link_; }
    const Clock& clock() const { return *clock_; }
    void SetResultHook(ResultHook hook) { hook_ = std::move(hook); }

    // One exchange: `code` with `payload`, awaiting code + 1. Returns 0 with `reply` holding it,
    // or -1 (ExchangeCommand's rules).
    [[nodiscard]] int Exchange(int code, std::span<const uint8_t> payload, CommandSet& reply);
    // The same for a request encoded already, awaiting `expectedCode`.
    [[nodiscard]] int Exchange(const EncodedRequest& request, int expectedCode, CommandSet& reply);

    // Both kinds.
    [[nodiscard]] int SetDhcp(int value);                       // command 1
    [[nodiscard]] int SetIpConfig(const IpSetup& setup);        // command 3
    [[nodiscard]] int SetGroupId(uint16_t group);               // command 5
    [[nodiscard]] int SetBaudRate(uint32_t baudRate);           // command 7
    [[nodiscard]] int SetMacAddress(const MacAddress& mac);     // command 9
    [[nodiscard]] int Command11(const uint8_t* buffer16);       // command 11
    [[nodiscard]] int GetLinkStatus(int& status);               // command 13
    [[nodiscard]] int GetHdcpStatus(int& status);               // command 15
    [[nodiscard]] int GetVideoLock(int& status);                // command 17
    [[nodiscard]] int GetGroupId(uint16_t& group);              // command 19
    [[nodiscard]] int GetDhcp(int& dhcp);                       // command 21
    [[nodiscard]] int GetBaudRate(uint32_t& baudRate);          // command 23
    [[nodiscard]] int GetIpConfig(IpSetup& setup);              // command 25
    [[nodiscard]] int GetMacAddress(MacAddress& mac);           // command 27
    [[nodiscard]] int SetDeviceName(const DeviceText32& name);  // command 29
    [[nodiscard]] int GetDeviceName(DeviceText32& name);        // command 31
    [[nodiscard]] int FactoryReset();                           // command 35
    [[nodiscard]] int Command41(IpSetup& setup);                // command 41
    [[nodiscard]] int Reboot();                                 // command 240

    // Transmitters.
    [[nodiscard]] int SetVideoBitrate(int resolutionClass, uint16_t kbps);   // command 257
    [[nodiscard]] int Command259(Tx259Record& record);                       // command 259
    [[nodiscard]] int SetOutputPath(int path);                               // command 261
    [[nodiscard]] int SetDownscale(int inputClass, int outputClass);         // command 263
    [[nodiscard]] int GetVideoBitrate(int resolutionClass, uint16_t& kbps);  // command 265
    [[nodiscard]] int GetOutputPath(int& path);                              // command 267
    [[nodiscard]] int GetDownscale(int& fullHdOutput, int& hdOutput);        // command 269
    [[nodiscard]] int GetFirmwareVersions(DeviceText32& txVersion,           // command 271
                                          DeviceText32& encoderVersion);

    // Receivers.
    [[nodiscard]] int SetScreenMode(int mode);                    // command 257
    [[nodiscard]] int Command259(int& value);                     // command 259
    [[nodiscard]] int GetScreenMode(int& mode);                   // command 261
    [[nodiscard]] int GetSourceTxIp(Ipv4& txIp);                  // command 263
    [[nodiscard]] int SetOsdMode(int mode);                       // command 265
    [[nodiscard]] int GetOsdMode(int& mode);                      // command 267
    [[nodiscard]] int GetFirmwareVersion(DeviceText32& version);  // command 269

private:
    int Done(int result);
    // False (kWrongKind set) when the device is not of `kind`.
    bool Is(SetupKind kind);
    int Set(int code, std::span<const uint8_t> payload);
    int SetByte(int code, uint8_t value);
    template <typename Decode>
    int Get(int code, uint8_t selector, Decode decode);
    template <typename Value>
    int GetValue(int code, uint8_t selector, Value& out,
                 int (*decoder)(std::span<const uint8_t>, Value&, int*));
    void Diagnostic(int code, int length, int needed);

    Link* link_ = nullptr;
    ExchangeChannel* channel_ = nullptr;
    const Clock* clock_ = nullptr;
    Ipv4 ip_;
    SetupKind kind_;
    StopSignal stop_;
    ResultHook hook_;
};

}  // namespace kora
