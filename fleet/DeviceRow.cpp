#include "fleet/DeviceRow.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "common/TerminalText.h"
#include "config/SettingKeys.h"
#include "config/SetupFormat.h"

namespace kora::fleet {
namespace {

// An unread status gives an empty cell; without this test its default values would show up as a
// real "down" or "off".
std::string OnOff(const InventoryDevice& device, bool on, const char* yes, const char* no) {
    return device.status.read ? std::string(on ? yes : no) : std::string();
}

}  // namespace

namespace {

constexpr DeviceColumn::Own kStatusColumns[] = {
    DeviceColumn::Own::kFollows, DeviceColumn::Own::kLink, DeviceColumn::Own::kVideoLock,
    DeviceColumn::Own::kHdcp, DeviceColumn::Own::kLastSeen};

ColumnDevice Source(const InventoryDevice& device) {
    return {device.kind, device.settings, device.address, device.scanName};
}

}  // namespace

std::vector<DeviceColumn> DeviceColumns() {
    std::vector<DeviceColumn> columns{DeviceColumn::kKind};
    for (const Setting* setting : ColumnSettings()) {
        columns.emplace_back(*setting);
    }
    columns.insert(columns.end(), std::begin(kStatusColumns), std::end(kStatusColumns));
    return columns;
}

int DeviceColumnCount() {
    return static_cast<int>(ColumnSettings().size() + 1 + std::size(kStatusColumns));
}

DeviceColumn::DeviceColumn(int index) {
    const auto columns = DeviceColumns();
    if (index >= 0 && static_cast<size_t>(index) < columns.size()) {
        *this = columns[static_cast<size_t>(index)];
    }
}

DeviceColumn::operator int() const {
    const auto columns = DeviceColumns();
    const auto it = std::find(columns.begin(), columns.end(), *this);
    return it != columns.end() ? static_cast<int>(it - columns.begin()) : -1;
}

const Setting* DeviceColumn::SettingRow() const {
    if (setting_ != nullptr || own_ != Own::kSetting) {
        return setting_;
    }
    return FindSetting(key_);
}

const char* DeviceColumnTitle(DeviceColumn column) {
    using Own = DeviceColumn::Own;
    switch (column.own()) {
        case Own::kSetting: {
            const Setting* setting = column.SettingRow();
            return setting != nullptr ? setting->column.title : "";
        }
        case Own::kKind:
            return "Kind";
        case Own::kFollows:
            return "Follows";
        case Own::kLink:
            return "Link";
        case Own::kVideoLock:
            return "Video lock";
        case Own::kHdcp:
            return "HDCP";
        case Own::kLastSeen:
            return "Last seen";
    }
    return "";
}

std::string FirmwareText(const InventoryDevice& device) {
    return DeviceCell(device, DeviceColumn::kFirmware, {});
}

std::string DeviceCell(const InventoryDevice& device, DeviceColumn column,
                       const std::vector<InventoryDevice>& all) {
    using Own = DeviceColumn::Own;
    switch (column.own()) {
        case Own::kSetting: {
            const Setting* setting = column.SettingRow();
            return setting != nullptr ? ColumnCell(*setting, Source(device)) : std::string();
        }
        case Own::kKind:
            return DeviceKindName(device.kind);
        case Own::kFollows: {
            const auto followed = device.FollowedTransmitter();
            return followed && device.kind == SetupKind::kRx ? FollowedText(all, *followed)
                                                             : std::string();
        }
        case Own::kLink:
            return OnOff(device, device.status.lanStatus == 1, "up", "down");
        case Own::kVideoLock:
            return OnOff(device, device.status.videoLockMode != 0, "lock", "unlock");
        case Own::kHdcp:
            return OnOff(device, device.status.videoHdcpMode != 0, "on", "off");
        case Own::kLastSeen: {
            const std::string seen = device.lastSeen ? FormatTime(*device.lastSeen) : "-";
            return device.online ? seen : "offline since " + seen;
        }
    }
    return {};
}

std::string CsvLine(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        std::string field = fields[i];
        // Spreadsheets may take a cell that starts with one of these characters for a formula; a
        // leading apostrophe makes it text. "=A1" becomes "'=A1", and the "-" of a device without
        // a last-seen time becomes "'-".
        if (!field.empty() &&
            std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos) {
            field.insert(field.begin(), '\'');
        }
        if (i > 0) {
            line += ',';
        }
        // Done after the apostrophe is added, so that it lands inside the quotes: =a,b is written
        // as "'=a,b".
        if (field.find_first_of(",\"\r\n") == std::string::npos) {
            line += field;
            continue;
        }
        line += '"';
        for (char c : field) {
            // A quote inside a quoted field is doubled, so 5" wide is written as "5"" wide".
            line += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        line += '"';
    }
    return line + "\r\n";
}

std::string ReadNote(const InventoryDevice& device) {
    if (!device.problem.empty()) {
        return device.retried ? device.problem + " (read twice)" : device.problem;
    }
    return device.retried ? "read on the second try; the first failed: " + device.firstProblem
                          : std::string();
}

std::string DevicesCsv(const std::vector<const InventoryDevice*>& rows,
                       const std::vector<InventoryDevice>& all) {
    const std::vector<DeviceColumn> columns = DeviceColumns();
    std::vector<std::string> fields;
    for (const DeviceColumn& column : columns) {
        fields.push_back(DeviceColumnTitle(column));
    }
    fields.push_back("Problem");
    std::string csv = CsvLine(fields);
    for (const InventoryDevice* device : rows) {
        fields.clear();
        for (const DeviceColumn& column : columns) {
            fields.push_back(Printable(DeviceCell(*device, column, all)));
        }
        fields.push_back(Printable(ReadNote(*device)));
        csv += CsvLine(fields);
    }
    return csv;
}

}  // namespace kora::fleet
