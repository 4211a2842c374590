#pragma once

#include <cstdint>
#include <optional>

#include "link/CommandSet.h"
#include "link/DeviceCommands.h"

namespace kora {

// The settings last read from one transmitter. A field holds a value only when its read
// succeeded: a failed read leaves it empty, never with a value of some earlier read.
struct TxDeviceSetup {
    std::optional<DeviceText32> deviceName;              // command 31
    std::optional<int> dhcpMode;                         // command 21; 1 = on
    std::optional<IpSetup> ipSetup;                      // command 25
    std::optional<uint32_t> uartBaudrate;                // command 23
    std::optional<uint16_t> fHdKBitrate;                 // command 265, class 0
    std::optional<uint16_t> hdKBitrate;                  // command 265, class 1
    std::optional<uint16_t> sdKBitrate;                  // command 265, class 2
    std::optional<int> outputPath;                       // command 267
    std::optional<int> fHdDownscaleMode;                 // command 269, first value
    std::optional<int> hdDownscaleMode;                  // command 269, second value
    std::optional<uint16_t> groupId;                     // command 19
    std::optional<MacAddress> macAddress;                // command 27
    std::optional<DeviceText32> txFirmwareVersion;       // command 271, first text
    std::optional<DeviceText32> encoderFirmwareVersion;  // command 271, second text

    bool operator==(const TxDeviceSetup&) const = default;
};

// The settings last read from one receiver; the same rule per field.
struct RxDeviceSetup {
    std::optional<DeviceText32> deviceName;         // command 31
    std::optional<int> dhcpMode;                    // command 21; 1 = on
    std::optional<IpSetup> ipSetup;                 // command 25
    std::optional<uint32_t> uartBaudrate;           // command 23
    std::optional<Ipv4> txIp;                       // command 263
    std::optional<int> screenMode;                  // command 261; 1 = on
    std::optional<uint16_t> groupId;                // command 19
    std::optional<int> osdMode;                     // command 267
    std::optional<MacAddress> macAddress;           // command 27
    std::optional<DeviceText32> rxFirmwareVersion;  // command 269

    bool operator==(const RxDeviceSetup&) const = default;
};

// One status round as the status threads poll it. `read` is false when any command of the
// round failed; the values are then all 0 (and txIp 0.0.0.0), which the pages show as a
// link that is down.
struct DeviceStatus {
    bool read = false;
    int lanStatus = 0;      // command 13; 1 = link up
    int videoLockMode = 0;  // command 17; nonzero = locked
    int videoHdcpMode = 0;  // command 15; nonzero = HDCP on
    Ipv4 txIp{};            // command 263, receivers only

    bool operator==(const DeviceStatus&) const = default;
};

}  // namespace kora
