#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/SettingKeys.h"
#include "config/SettingsTable.h"
#include "fleet/Inventory.h"

namespace kora::fleet {

// A column of the Devices page's table, of `kora-ctl list --csv` and of the page's export. The
// fleet's own columns (the kind, and the state a status round reads) are defined here; every
// other is a setting's, and its settings row gives its title, place and cells (SettingColumn).
// The columns are the kind, the settings' columns in their order, then the status columns.
class DeviceColumn {
public:
    // kSetting: the column of a setting, named by its key.
    enum class Own : uint8_t { kSetting, kKind, kFollows, kLink, kVideoLock, kHdcp, kLastSeen };

    constexpr DeviceColumn(Own own) : own_(own) {}
    // The column of the setting of `key`.
    constexpr explicit DeviceColumn(const char* key) : key_(key) {}
    // The column of `setting`, a row of the table in use, which it keeps so that its cells
    // need not look the row up.
    explicit DeviceColumn(const Setting& setting) : key_(setting.key), setting_(&setting) {}
    // The column at `index` of DeviceColumns().
    explicit DeviceColumn(int index);

    // The column's index among DeviceColumns(); -1 when it is not there.
    explicit operator int() const;

    constexpr Own own() const { return own_; }
    // The setting's row; null for a column of the fleet's own.
    const Setting* SettingRow() const;

    constexpr bool operator==(const DeviceColumn& other) const {
        return own_ == other.own_ &&
               (own_ != Own::kSetting || std::string_view(key_) == std::string_view(other.key_));
    }

    // The columns that other code names; a setting's by its key.
    static const DeviceColumn kKind;
    static const DeviceColumn kName;
    static const DeviceColumn kAddress;
    static const DeviceColumn kMac;
    static const DeviceColumn kDhcp;
    static const DeviceColumn kGroupId;
    static const DeviceColumn kFirmware;
    static const DeviceColumn kFollows;
    static const DeviceColumn kLink;
    static const DeviceColumn kVideoLock;
    static const DeviceColumn kHdcp;
    static const DeviceColumn kLastSeen;

private:
    Own own_ = Own::kSetting;
    const char* key_ = "";
    const Setting* setting_ = nullptr;
};

inline constexpr DeviceColumn DeviceColumn::kKind{Own::kKind};
inline constexpr DeviceColumn DeviceColumn::kName{settings::kDeviceName};
inline constexpr DeviceColumn DeviceColumn::kAddress{settings::kIpAddress};
inline constexpr DeviceColumn DeviceColumn::kMac{settings::kMacAddress};
inline constexpr DeviceColumn DeviceColumn::kDhcp{settings::kDhcpMode};
inline constexpr DeviceColumn DeviceColumn::kGroupId{settings::kGroupId};
// The transmitter version's row carries the Firmware column, which shows every version.
inline constexpr DeviceColumn DeviceColumn::kFirmware{settings::kTxFirmwareVersion};
inline constexpr DeviceColumn DeviceColumn::kFollows{Own::kFollows};
inline constexpr DeviceColumn DeviceColumn::kLink{Own::kLink};
inline constexpr DeviceColumn DeviceColumn::kVideoLock{Own::kVideoLock};
inline constexpr DeviceColumn DeviceColumn::kHdcp{Own::kHdcp};
inline constexpr DeviceColumn DeviceColumn::kLastSeen{Own::kLastSeen};

// Every column, in order, from the settings table in use, and how many there are.
std::vector<DeviceColumn> DeviceColumns();
int DeviceColumnCount();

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
