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

// Why `device` could not be read; for one read fully on its second try, that it was retried
// and why its first read failed; else empty.
std::string ReadNote(const InventoryDevice& device);

// "1.2" for a receiver, "1.2 / 3.4" for a transmitter with its encoder's version.
std::string FirmwareText(const InventoryDevice& device);

// The one CSV writer. A line of `fields`, ending in "\r\n": RFC 4180 quoting where a field
// needs it, and a field that a spreadsheet would run as a formula (one that starts with '=',
// '+', '-', '@', a tab or a carriage return) gets a leading "'".
std::string CsvLine(const std::vector<std::string>& fields);

// The devices as CSV, for `kora-ctl list --csv` and the Devices page's export alike: a header
// line, then one line per device of `rows` in that order with every column of the table
// and its read note (ReadNote), each made printable. `all` names followed
// transmitters.
std::string DevicesCsv(const std::vector<const InventoryDevice*>& rows,
                       const std::vector<InventoryDevice>& all);

}  // namespace kora::fleet
