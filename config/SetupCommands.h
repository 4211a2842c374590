#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "link/CommandSet.h"
#include "link/DeviceCommands.h"

namespace kora {

// The commands the setup logic sends to one device, already bound to its address and kind.
// Every function returns 0 on success or -1 on failure and writes its destination only on
// success. The setup sequences run against this interface, so they can be driven by the link
// (LinkSetupCommands) or by a scripted device in tests.
class SetupCommands {
public:
    virtual ~SetupCommands() = default;

    // Both kinds.
    virtual int SetDhcp(int value) = 0;                       // command 1
    virtual int SetIpConfig(const IpSetup& setup) = 0;        // command 3
    virtual int SetGroupId(uint16_t groupId) = 0;             // command 5
    virtual int SetBaudRate(uint32_t baudRate) = 0;           // command 7
    virtual int SetMacAddress(const MacAddress& mac) = 0;     // command 9
    virtual int GetLinkStatus(int& status) = 0;               // command 13
    virtual int GetHdcpStatus(int& status) = 0;               // command 15
    virtual int GetVideoLock(int& status) = 0;                // command 17
    virtual int GetGroupId(uint16_t& groupId) = 0;            // command 19
    virtual int GetDhcp(int& dhcp) = 0;                       // command 21
    virtual int GetBaudRate(uint32_t& baudRate) = 0;          // command 23
    virtual int GetIpConfig(IpSetup& setup) = 0;              // command 25
    virtual int GetMacAddress(MacAddress& mac) = 0;           // command 27
    virtual int SetDeviceName(const DeviceText32& name) = 0;  // command 29
    virtual int GetDeviceName(DeviceText32& name) = 0;        // command 31
    virtual int FactoryReset() = 0;                           // command 35
    virtual int Reboot() = 0;                                 // command 240

    // Transmitters.
    virtual int SetVideoBitrate(int resolutionClass, uint16_t kbps) = 0;   // command 257
    virtual int SetOutputPath(int path) = 0;                               // command 261
    virtual int SetDownscale(int inputClass, int outputClass) = 0;         // command 263
    virtual int GetVideoBitrate(int resolutionClass, uint16_t& kbps) = 0;  // command 265
    virtual int GetOutputPath(int& path) = 0;                              // command 267
    virtual int GetDownscale(int& fullHdOutput, int& hdOutput) = 0;        // command 269
    virtual int GetFirmwareVersions(DeviceText32& txVersion,               // command 271
                                    DeviceText32& encoderVersion) = 0;

    // Receivers.
    virtual int SetScreenMode(int mode) = 0;                    // command 257
    virtual int GetScreenMode(int& mode) = 0;                   // command 261
    virtual int GetSourceTxIp(Ipv4& txIp) = 0;                  // command 263
    virtual int SetOsdMode(int mode) = 0;                       // command 265
    virtual int GetOsdMode(int& mode) = 0;                      // command 267
    virtual int GetFirmwareVersion(DeviceText32& version) = 0;  // command 269
};

// SetupCommands over the link: each call is one exchange through DeviceCommands, with the
// Tx or Rx function by the device's kind (kKindTx / kKindRx). A command the kind does not
// have fails (-1) without sending anything.
class LinkSetupCommands : public SetupCommands {
public:
    // Called after every command with its result (0 or -1); lets a caller give up on a
    // device that answers nothing, or count exchanges.
    using ResultHook = std::function<void(int result)>;

    LinkSetupCommands(DeviceCommands& commands, const Ipv4& ip, uint8_t kind)
        : c_(commands), ip_(ip), tx_(kind != 0) {}

    void SetResultHook(ResultHook hook) { hook_ = std::move(hook); }
    const Ipv4& ip() const { return ip_; }
    bool IsTx() const { return tx_; }

    int SetDhcp(int value) override;
    int SetIpConfig(const IpSetup& setup) override;
    int SetGroupId(uint16_t groupId) override;
    int SetBaudRate(uint32_t baudRate) override;
    int SetMacAddress(const MacAddress& mac) override;
    int GetLinkStatus(int& status) override;
    int GetHdcpStatus(int& status) override;
    int GetVideoLock(int& status) override;
    int GetGroupId(uint16_t& groupId) override;
    int GetDhcp(int& dhcp) override;
    int GetBaudRate(uint32_t& baudRate) override;
    int GetIpConfig(IpSetup& setup) override;
    int GetMacAddress(MacAddress& mac) override;
    int SetDeviceName(const DeviceText32& name) override;
    int GetDeviceName(DeviceText32& name) override;
    int FactoryReset() override;
    int Reboot() override;

    int SetVideoBitrate(int resolutionClass, uint16_t kbps) override;
    int SetOutputPath(int path) override;
    int SetDownscale(int inputClass, int outputClass) override;
    int GetVideoBitrate(int resolutionClass, uint16_t& kbps) override;
    int GetOutputPath(int& path) override;
    int GetDownscale(int& fullHdOutput, int& hdOutput) override;
    int GetFirmwareVersions(DeviceText32& txVersion, DeviceText32& encoderVersion) override;

    int SetScreenMode(int mode) override;
    int GetScreenMode(int& mode) override;
    int GetSourceTxIp(Ipv4& txIp) override;
    int SetOsdMode(int mode) override;
    int GetOsdMode(int& mode) override;
    int GetFirmwareVersion(DeviceText32& version) override;

private:
    int Done(int result);

    DeviceCommands& c_;
    Ipv4 ip_;
    bool tx_;
    ResultHook hook_;
};

}  // namespace kora
