#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/DeviceTypes.h"
#include "config/SettingValue.h"
#include "config/SetupMappings.h"
#include "link/Device.h"

namespace kora {

enum class ValueType : uint8_t { kInteger, kText, kIpv4, kMac };

// The command that reads a setting, and how its reply is taken apart. Settings that one reply
// carries together (the three addresses of command 25, both downscale modes of 269, both
// versions of 271) share `read` and `selector` and each takes its `part` of the reply; one
// command then fills them all. `read` goes through the Device, which decodes the reply.
using ReadParts = SettingValue[3];
struct SettingRead {
    int code = 0;
    uint8_t selector = 0;  // the request's one byte
    int (*read)(Device& device, uint8_t selector, ReadParts& parts) = nullptr;
    int part = 0;
};

// The command that writes a setting. Settings that one command writes together (the three
// addresses of command 3) share `row` and `write`, and Update writes them as one row.
// `write` takes its values from `wanted`, which holds every setting of the row.
struct SettingWrite {
    int code = 0;               // 0: the setting is read only
    const char* row = nullptr;  // Update's name for the row
    int (*write)(Device& device, const SettingValues& wanted) = nullptr;
    const char* label = nullptr;  // the row as the operator knows it ("group ID")
};

// Where `kora-ctl list --json` shows a setting: its place among the listed settings (0: not
// listed) and its name there (null: the key).
struct SettingListing {
    int order = 0;
    const char* name = nullptr;
    const char* Name(const char* key) const { return name != nullptr ? name : key; }
};

// What a device's cell in a setting's column is made from: the device's kind and the settings
// read from it, and what its scan reply told.
struct ColumnDevice {
    SetupKind kind;
    const SettingValues& settings;
    const Ipv4& address;          // where it answered the scan
    const std::string& scanName;  // the name its scan reply carried
};

// Where the Devices page's table, `kora-ctl list --csv` and the page's export show a setting:
// its place among the settings' columns (0: no column), its title, and its cell when that is
// not the setting's formatted value (FormatSettingValue; empty when not read).
struct SettingColumn {
    int order = 0;
    const char* title = "";
    std::string (*cell)(const ColumnDevice& device) = nullptr;
};

// One setting of both setup pages and kora-ctl.
struct Setting {
    const char* key = "";  // kora-ctl's key and JSON name
    ValueType type = ValueType::kInteger;
    SettingRead read{};
    SettingWrite write{};                  // read only when not set
    const ValueList& (*list)() = nullptr;  // the page's drop-down list or check box
    int64_t low = 0;                       // integers without a list: the values a write takes
    int64_t high = 0;
    const char* accepts = "";  // what a new value may be, as kora-ctl says it
    int txControl = 0;         // the control on each setup page (resources/ResourceIds.h)
    int rxControl = 0;
    // A network setting (DHCP and the addresses) is written last, after the checks of a plan.
    bool network = false;
    SettingListing listing{};
    SettingColumn column{};
    const char* dissectorField = "";  // the Wireshark dissector's field (tools/wireshark)
    bool tx = false;                  // the kinds that have the setting
    bool rx = false;

    bool Has(SetupKind kind) const { return kind == SetupKind::kTx ? tx : rx; }
    bool ReadOnly() const { return write.code == 0; }
};

// A row of Update: its number (from 1, in the page's order), its name, and the settings it
// writes with one command (the three addresses share a row; every other row has one).
struct UpdateRow {
    int number;
    const char* name;
    std::vector<const Setting*> settings;
};

// The settings and the orders each page reads and writes them in, as lists of keys. The
// program has one (StandardSettings); a test may copy it, add a row and a key to the orders,
// and put the copy in its place (ScopedSettingsTable).
class SettingsTable {
public:
    struct Orders {
        std::vector<std::string> read;    // the page's read order
        std::vector<std::string> update;  // Update's row order
    };

    SettingsTable(std::vector<Setting> settings, Orders tx, Orders rx);
    SettingsTable(const SettingsTable& other);
    SettingsTable& operator=(const SettingsTable&) = delete;

    const std::vector<Setting>& settings() const { return settings_; }
    const Orders& orders(SetupKind kind) const { return kind == SetupKind::kTx ? tx_ : rx_; }

    const Setting* Find(std::string_view key) const;
    const std::vector<const Setting*>& ReadOrder(SetupKind kind) const;
    const std::vector<const Setting*>& UpdateOrder(SetupKind kind) const;
    // Neighbours of the Update order that share a row name are one row.
    const std::vector<UpdateRow>& UpdateRows(SetupKind kind) const;
    // The settings `kora-ctl list --json` shows, in its order.
    std::vector<const Setting*> Listed() const;
    // The settings with a device column, in the columns' order.
    std::vector<const Setting*> Columns() const;

private:
    struct Resolved {
        std::vector<const Setting*> read;
        std::vector<const Setting*> update;
        std::vector<UpdateRow> rows;
    };
    Resolved Resolve(const Orders& orders) const;

    std::vector<Setting> settings_;
    Orders tx_;
    Orders rx_;
    Resolved txResolved_;
    Resolved rxResolved_;
};

// The program's settings.
const SettingsTable& StandardSettings();
// The table in use: the program's, or the one a ScopedSettingsTable put in its place. Every
// function below, and everything that reads, shows, writes, prints, saves or plans settings,
// reads this one.
const SettingsTable& ActiveSettings();

// Puts `table` in the program's place while it lives; for tests. Make it before anything that
// reads settings starts and let it end after that has ended; `table` must outlive it.
class ScopedSettingsTable {
public:
    explicit ScopedSettingsTable(const SettingsTable& table);
    ~ScopedSettingsTable();
    ScopedSettingsTable(const ScopedSettingsTable&) = delete;
    ScopedSettingsTable& operator=(const ScopedSettingsTable&) = delete;

private:
    const SettingsTable* previous_;
};

// Every setting, in the order kora-ctl shows them.
const std::vector<Setting>& Settings();
// The settings `kora-ctl list --json` shows, in its order.
std::vector<const Setting*> ListedSettings();
// The settings with a device column, in the columns' order.
std::vector<const Setting*> ColumnSettings();
// The setting of `key`; null for none.
const Setting* FindSetting(std::string_view key);

// The settings one kind reads, in the order the page reads them (a list of keys in the table
// source). Neighbours that share a read command are filled by one command.
const std::vector<const Setting*>& ReadOrder(SetupKind kind);
// The settings Update writes, in the page's row order. Neighbours that share a row are one
// row.
const std::vector<const Setting*>& UpdateOrder(SetupKind kind);

// Whether `value` is of the setting's type (a text may be device bytes or UTF-8).
bool FitsType(const Setting& setting, const SettingValue& value);

// A value typed by the operator, checked against the setting: decimal digits within the
// setting's list or range, a dotted address, twelve hexadecimal digits, or UTF-8 text.
// Nothing when the setting cannot take it.
std::optional<SettingValue> ParseSettingValue(const Setting& setting, std::string_view text);
// The value as text: numbers in decimal with their list item's text in brackets ("1 (On)"),
// texts decoded, addresses dotted, MAC addresses as twelve hexadecimal digits.
std::string FormatSettingValue(const Setting& setting, const SettingValue& value);
// A device's cell in the setting's column.
std::string ColumnCell(const Setting& setting, const ColumnDevice& device);

}  // namespace kora
