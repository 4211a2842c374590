#include "fleet/DeviceRow.h"

#include <string_view>

#include "common/TerminalText.h"
#include "config/SettingKeys.h"
#include "config/SetupFormat.h"

namespace kora::fleet {
namespace {

std::string Text(const InventoryDevice& device, const char* key) {
    const auto it = device.settings.find(key);
    return it != device.settings.end() ? SettingText(it->second) : std::string();
}

std::string OnOff(const InventoryDevice& device, bool on, const char* yes, const char* no) {
    return device.status.read ? std::string(on ? yes : no) : std::string();
}

}  // namespace

const char* DeviceColumnTitle(DeviceColumn column) {
    switch (column) {
        case DeviceColumn::kKind:
            return "Kind";
        case DeviceColumn::kName:
            return "Name";
        case DeviceColumn::kAddress:
            return "Address";
        case DeviceColumn::kMac:
            return "MAC";
        case DeviceColumn::kDhcp:
            return "DHCP";
        case DeviceColumn::kGroupId:
            return "Group ID";
        case DeviceColumn::kFirmware:
            return "Firmware";
        case DeviceColumn::kFollows:
            return "Follows";
        case DeviceColumn::kLink:
            return "Link";
        case DeviceColumn::kVideoLock:
            return "Video lock";
        case DeviceColumn::kHdcp:
            return "HDCP";
        case DeviceColumn::kLastSeen:
            return "Last seen";
    }
    return "";
}

std::string FirmwareText(const InventoryDevice& device) {
    if (device.kind == SetupKind::kRx) {
        return Text(device, settings::kRxFirmwareVersion);
    }
    const std::string tx = Text(device, settings::kTxFirmwareVersion);
    const std::string encoder = Text(device, settings::kEncoderFirmwareVersion);
    return encoder.empty() ? tx : tx + " / " + encoder;
}

std::string DeviceCell(const InventoryDevice& device, DeviceColumn column,
                       const std::vector<InventoryDevice>& all) {
    switch (column) {
        case DeviceColumn::kKind:
            return DeviceKindName(device.kind);
        case DeviceColumn::kName:
            return device.Name();
        case DeviceColumn::kAddress:
            return FormatIpv4(device.address);
        case DeviceColumn::kMac: {
            const auto mac = device.Mac();
            return mac ? FormatMac(*mac) : std::string();
        }
        case DeviceColumn::kDhcp: {
            const auto dhcp = device.Integer(settings::kDhcpMode);
            return dhcp ? std::string(*dhcp == 1 ? "on" : "off") : std::string();
        }
        case DeviceColumn::kGroupId: {
            const auto group = device.Integer(settings::kGroupId);
            return group ? std::to_string(*group) : std::string();
        }
        case DeviceColumn::kFirmware:
            return FirmwareText(device);
        case DeviceColumn::kFollows: {
            const auto followed = device.FollowedTransmitter();
            return followed && device.kind == SetupKind::kRx ? FollowedText(all, *followed)
                                                             : std::string();
        }
        case DeviceColumn::kLink:
            return OnOff(device, device.status.lanStatus == 1, "up", "down");
        case DeviceColumn::kVideoLock:
            return OnOff(device, device.status.videoLockMode != 0, "lock", "unlock");
        case DeviceColumn::kHdcp:
            return OnOff(device, device.status.videoHdcpMode != 0, "on", "off");
        case DeviceColumn::kLastSeen: {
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
        if (!field.empty() &&
            std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos) {
            field.insert(field.begin(), '\'');
        }
        if (i > 0) {
            line += ',';
        }
        if (field.find_first_of(",\"\r\n") == std::string::npos) {
            line += field;
            continue;
        }
        line += '"';
        for (char c : field) {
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
    std::vector<std::string> fields;
    for (int c = 0; c < kDeviceColumnCount; ++c) {
        fields.push_back(DeviceColumnTitle(static_cast<DeviceColumn>(c)));
    }
    fields.push_back("Problem");
    std::string csv = CsvLine(fields);
    for (const InventoryDevice* device : rows) {
        fields.clear();
        for (int c = 0; c < kDeviceColumnCount; ++c) {
            fields.push_back(Printable(DeviceCell(*device, static_cast<DeviceColumn>(c), all)));
        }
        fields.push_back(Printable(ReadNote(*device)));
        csv += CsvLine(fields);
    }
    return csv;
}

}  // namespace kora::fleet
