#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/SetupUpdate.h"

namespace kora::ctl {

// The settings `kora-ctl set` was asked to change, checked and converted, before anything is
// sent.
struct SetRequest {
    std::optional<int> dhcpMode;
    std::optional<Ipv4> ipAddress;
    std::optional<Ipv4> netmask;
    std::optional<Ipv4> gateway;
    std::optional<uint32_t> uartBaudrate;
    std::optional<uint16_t> groupId;
    std::optional<MacAddress> macAddress;
    std::optional<std::string> deviceName;
    std::optional<uint16_t> fHdKBitrate;
    std::optional<uint16_t> hdKBitrate;
    std::optional<uint16_t> sdKBitrate;
    std::optional<int> outputPath;
    std::optional<int> fHdDownscaleMode;
    std::optional<int> hdDownscaleMode;
    std::optional<int> screenMode;
    std::optional<int> osdMode;
    std::vector<std::string> keys;  // as given, in order

    bool ChangesIpSetup() const { return ipAddress || netmask || gateway; }
};

// Parses KEY=VALUE arguments. Nothing, with a one-line reason in `error`, for an unknown or
// repeated key, a missing '=', or a value its setting cannot take.
std::optional<SetRequest> ParseSetRequest(const std::vector<std::string>& assignments,
                                          std::string* error);
// A reason when a key does not belong to the device kind (kKindTx / kKindRx); else nothing.
std::optional<std::string> KindProblem(const SetRequest& request, uint8_t kind);

// The new address, netmask and gateway: the ones given, the others from the read. Nothing
// when some are missing and the device's addresses were not read (reason in `error`); also
// nothing, without an error, when no address key was given.
std::optional<IpSetup> NewIpSetup(const SetRequest& request, const std::optional<IpSetup>& read,
                                  std::string* error);

TxUpdateValues TxValues(const SetRequest& request, const std::optional<IpSetup>& ipSetup);
RxUpdateValues RxValues(const SetRequest& request, const std::optional<IpSetup>& ipSetup);

// The key table for `kora-ctl set --help`.
std::string SetKeysHelp();

}  // namespace kora::ctl
