#pragma once

#include <string>
#include <vector>

#include "fleet/Inventory.h"

namespace kora::fleet {

// The columns of the Devices page's table and of its CSV export, in order.
enum class DeviceColumn {
    kKind,
    kName,
    kAddress,
    kMac,
    kDhcp,
    kGroupId,
    kFirmware,
    kFollows,
    kLink,
    kVideoLock,
    kHdcp,
    kLastSeen,
};
inline constexpr int kDeviceColumnCount = 12;

const char* DeviceColumnTitle(DeviceColumn column);

// The text of one cell; empty for what was not read. `all` names followed transmitters.
// An offline device's last-seen cell reads "offline since <time>".
std::string DeviceCell(const InventoryDevice& device, DeviceColumn column,
                       const std::vector<InventoryDevice>& all);

// "1.2" for a receiver, "1.2 / 3.4" for a transmitter with its encoder's version.
std::string FirmwareText(const InventoryDevice& device);

// A CSV line (RFC 4180 quoting where a field needs it), ending in "\r\n".
std::string CsvLine(const std::vector<std::string>& fields);

}  // namespace kora::fleet
