#include "config/SettingsTable.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

#include "config/SetupFormat.h"
#include "link/CommandCodes.h"
#include "resources/ResourceIds.h"

namespace kora {

namespace {

// Values as the variant holds them: every integer as int64_t.
template <class T>
SettingValue ToValue(const T& value) {
    // IntegerOf looks for int64_t alone, so bool, int, uint16_t and uint32_t fields must all be
    // widened to it here.
    if constexpr (std::is_integral_v<T>) {
        return static_cast<int64_t>(value);
    } else {
        return value;
    }
}

using Dev = Device&;
using Wanted = const SettingValues&;

// A read whose reply holds one value.
template <class T, int (Device::*Get)(T&)>
int ReadOne(Dev d, uint8_t, ReadParts& parts) {
    // Get is a template argument, so each getter gets its own plain function with the signature
    // that the table rows share. The unnamed uint8_t is used by ReadBitrate alone.
    T value{};
    const int result = (d.*Get)(value);
    // 0 means success. On any other result the parts stay as the caller passed them, and the code
    // is handed back unchanged.
    if (result == 0) {
        parts[0] = ToValue(value);
    }
    return result;
}

// One reply serves three rows: ipAddress takes part 0, netmask part 1 and gateway part 2. The
// order here must match the last number of each row's read entry.
int ReadIpConfig(Dev d, uint8_t, ReadParts& parts) {
    IpSetup setup;
    const int result = d.GetIpConfig(setup);
    if (result == 0) {
        parts[0] = setup.ipAddress;
        parts[1] = setup.netmask;
        parts[2] = setup.gateway;
    }
    return result;
}

// The class comes from the second number of the row's read entry: 0 for fHdKBitrate, 1 for
// hdKBitrate, 2 for sdKBitrate. The three writes pass the same numbers to SetVideoBitrate.
int ReadBitrate(Dev d, uint8_t resolutionClass, ReadParts& parts) {
    uint16_t kbps = 0;
    const int result = d.GetVideoBitrate(resolutionClass, kbps);
    if (result == 0) {
        parts[0] = ToValue(kbps);
    }
    return result;
}

// Part 0 is the full HD mode and part 1 the HD mode, in line with the 0 and 1 that the two
// downscale writes pass to SetDownscale.
int ReadDownscale(Dev d, uint8_t, ReadParts& parts) {
    int fullHd = 0;
    int hd = 0;
    const int result = d.GetDownscale(fullHd, hd);
    if (result == 0) {
        parts[0] = ToValue(fullHd);
        parts[1] = ToValue(hd);
    }
    return result;
}

// Part 0 goes to txFirmwareVersion and part 1 to encoderFirmwareVersion.
int ReadTxVersions(Dev d, uint8_t, ReadParts& parts) {
    DeviceText32 tx{};
    DeviceText32 encoder{};
    const int result = d.GetFirmwareVersions(tx, encoder);
    if (result == 0) {
        parts[0] = tx;
        parts[1] = encoder;
    }
    return result;
}

// The new value of `key`; Update calls a write only when its row has every value.
int64_t Integer(Wanted w, std::string_view key) {
    // A missing key and a value of another type both give 0, which is also a valid value for
    // settings such as dhcpMode. The caller can't tell them apart, so the check for presence has
    // to come first.
    const auto it = w.find(key);
    return it != w.end() ? IntegerOf(it->second).value_or(0) : 0;
}

Ipv4 Address(Wanted w, std::string_view key) {
    const auto it = w.find(key);
    return it != w.end() ? Ipv4Of(it->second).value_or(Ipv4{}) : Ipv4{};
}

// The rows of all three addresses name this write, and it sends all three whichever row it is
// called for. A changed gateway therefore needs the current address and netmask in `w` too, or
// they would go out as 0.0.0.0.
int WriteIpConfig(Dev d, Wanted w) {
    return d.SetIpConfig({Address(w, "ipAddress"), Address(w, "netmask"), Address(w, "gateway")});
}

// With no usable MAC address this returns -1 and sends nothing, where Integer and Address would
// fall back to zeros.
int WriteMac(Dev d, Wanted w) {
    const auto it = w.find("macAddress");
    const auto mac = it != w.end() ? MacOf(it->second) : std::nullopt;
    return mac ? d.SetMacAddress(*mac) : -1;
}

int WriteName(Dev d, Wanted w) {
    const auto it = w.find("deviceName");
    // DeviceTextBytes passes device bytes through and encodes typed text, so a name read from one
    // device can be written to another unchanged.
    return it != w.end() ? d.SetDeviceName(DeviceTextBytes(it->second)) : -1;
}

// The cells of the columns that show more, or other, than the setting's formatted value.
std::string NameCell(const ColumnDevice& d) {
    const auto it = d.settings.find("deviceName");
    return it != d.settings.end() ? SettingText(it->second) : d.scanName;
}

// Where the device answered, which is where it is reached, whatever its address setting says.
std::string AddressCell(const ColumnDevice& d) {
    return FormatIpv4(d.address);
}

std::string DhcpCell(const ColumnDevice& d) {
    const auto it = d.settings.find("dhcpMode");
    const auto dhcp = it != d.settings.end() ? IntegerOf(it->second) : std::nullopt;
    return dhcp ? std::string(*dhcp == 1 ? "on" : "off") : std::string();
}

std::string Text(const ColumnDevice& d, std::string_view key) {
    const auto it = d.settings.find(key);
    return it != d.settings.end() ? SettingText(it->second) : std::string();
}

// "1.2" for a receiver, "1.2 / 3.4" for a transmitter with its encoder's version.
std::string FirmwareCell(const ColumnDevice& d) {
    if (d.kind == SetupKind::kRx) {
        return Text(d, "rxFirmwareVersion");
    }
    const std::string tx = Text(d, "txFirmwareVersion");
    const std::string encoder = Text(d, "encoderFirmwareVersion");
    return encoder.empty() ? tx : tx + " / " + encoder;
}

namespace ids = res;
namespace cmd = commands;

constexpr const char* kAddress = "a dotted IPv4 address";
constexpr const char* kKbps = "a number from 0 to 65535 (kbps)";

std::vector<Setting> MakeSettings() {
    return {
        {.key = "deviceName",
         .type = ValueType::kText,
         .read = {cmd::kGetDeviceName, 0, ReadOne<DeviceText32, &Device::GetDeviceName>, 0},
         .write = {cmd::kSetDeviceName, "deviceName", WriteName, "device name"},
         .accepts = "UTF-8 text (cut at 32 bytes)",
         .txControl = ids::IDC_TX_NAME_EDIT,
         .rxControl = ids::IDC_RX_NAME_EDIT,
         .listing = {1},
         .column = {1, "Name", NameCell},
         .dissectorField = "kora.deviceName",
         .tx = true,
         .rx = true},
        {.key = "dhcpMode",
         .type = ValueType::kInteger,
         .read = {cmd::kGetDhcp, 0, ReadOne<int, &Device::GetDhcp>, 0},
         .write = {cmd::kSetDhcp, "dhcpMode",
                   [](Dev d, Wanted w) {
                       return d.SetDhcp(static_cast<int>(Integer(w, "dhcpMode")));
                   },
                   "DHCP"},
         .list = DhcpList,
         .accepts = "0 or 1",
         .txControl = ids::IDC_TX_DHCP,
         .rxControl = ids::IDC_RX_DHCP,
         .network = true,
         .listing = {4},
         .column = {4, "DHCP", DhcpCell},
         .dissectorField = "kora.dhcpMode",
         .tx = true,
         .rx = true},
        {.key = "ipAddress",
         .type = ValueType::kIpv4,
         .read = {cmd::kGetIpConfig, 0, ReadIpConfig, 0},
         .write = {cmd::kSetIpConfig, "ipSetup", WriteIpConfig, "IP setup"},
         .accepts = kAddress,
         .txControl = ids::IDC_TX_IP,
         .rxControl = ids::IDC_RX_IP,
         .network = true,
         .listing = {2, "address"},
         .column = {2, "Address", AddressCell},
         .dissectorField = "kora.ipAddress",
         .tx = true,
         .rx = true},
        {.key = "netmask",
         .type = ValueType::kIpv4,
         .read = {cmd::kGetIpConfig, 0, ReadIpConfig, 1},
         .write = {cmd::kSetIpConfig, "ipSetup", WriteIpConfig, "IP setup"},
         .accepts = kAddress,
         .txControl = ids::IDC_TX_NETMASK,
         .rxControl = ids::IDC_RX_NETMASK,
         .network = true,
         .dissectorField = "kora.netmask",
         .tx = true,
         .rx = true},
        {.key = "gateway",
         .type = ValueType::kIpv4,
         .read = {cmd::kGetIpConfig, 0, ReadIpConfig, 2},
         .write = {cmd::kSetIpConfig, "ipSetup", WriteIpConfig, "IP setup"},
         .accepts = kAddress,
         .txControl = ids::IDC_TX_GATEWAY,
         .rxControl = ids::IDC_RX_GATEWAY,
         .network = true,
         .dissectorField = "kora.gateway",
         .tx = true,
         .rx = true},
        {.key = "uartBaudrate",
         .type = ValueType::kInteger,
         .read = {cmd::kGetBaudRate, 0, ReadOne<uint32_t, &Device::GetBaudRate>, 0},
         .write = {cmd::kSetBaudRate, "uartBaudrate",
                   [](Dev d, Wanted w) {
                       return d.SetBaudRate(static_cast<uint32_t>(Integer(w, "uartBaudrate")));
                   },
                   "UART baud rate"},
         .list = BaudRateList,
         .accepts = "one of 115200, 57600, 38400, 28800, 19200, 9600, 4800, 2400",
         .txControl = ids::IDC_TX_BAUDRATE,
         .rxControl = ids::IDC_RX_BAUDRATE,
         .dissectorField = "kora.uartBaudrate",
         .tx = true,
         .rx = true},
        {.key = "fHdKBitrate",
         .type = ValueType::kInteger,
         .read = {cmd::tx::kGetVideoBitrate, cmd::tx::kFullHd, ReadBitrate, 0},
         .write = {cmd::tx::kSetVideoBitrate, "fHdKBitrate",
                   [](Dev d, Wanted w) {
                       return d.SetVideoBitrate(cmd::tx::kFullHd,
                                                static_cast<uint16_t>(Integer(w, "fHdKBitrate")));
                   },
                   "Full HD bitrate"},
         .high = 65535,
         .accepts = kKbps,
         .txControl = ids::IDC_TX_FHD_BITRATE,
         .dissectorField = "kora.fHdKBitrate",
         .tx = true},
        {.key = "hdKBitrate",
         .type = ValueType::kInteger,
         .read = {cmd::tx::kGetVideoBitrate, cmd::tx::kHd, ReadBitrate, 0},
         .write = {cmd::tx::kSetVideoBitrate, "hdKBitrate",
                   [](Dev d, Wanted w) {
                       return d.SetVideoBitrate(cmd::tx::kHd,
                                                static_cast<uint16_t>(Integer(w, "hdKBitrate")));
                   },
                   "HD bitrate"},
         .high = 65535,
         .accepts = kKbps,
         .txControl = ids::IDC_TX_HD_BITRATE,
         .dissectorField = "kora.hdKBitrate",
         .tx = true},
        {.key = "sdKBitrate",
         .type = ValueType::kInteger,
         .read = {cmd::tx::kGetVideoBitrate, cmd::tx::kSd, ReadBitrate, 0},
         .write = {cmd::tx::kSetVideoBitrate, "sdKBitrate",
                   [](Dev d, Wanted w) {
                       return d.SetVideoBitrate(cmd::tx::kSd,
                                                static_cast<uint16_t>(Integer(w, "sdKBitrate")));
                   },
                   "SD bitrate"},
         .high = 65535,
         .accepts = kKbps,
         .txControl = ids::IDC_TX_SD_BITRATE,
         .dissectorField = "kora.sdKBitrate",
         .tx = true},
        {.key = "outputPath",
         .type = ValueType::kInteger,
         .read = {cmd::tx::kGetOutputPath, 0, ReadOne<int, &Device::GetOutputPath>, 0},
         .write = {cmd::tx::kSetOutputPath, "outputPath",
                   [](Dev d, Wanted w) {
                       return d.SetOutputPath(static_cast<int>(Integer(w, "outputPath")));
                   },
                   "stream output path"},
         .list = OutputPathList,
         .accepts = "0, 1, 2 or 3",
         .txControl = ids::IDC_TX_OUTPUT_PATH,
         .dissectorField = "kora.outputPath",
         .tx = true},
        {.key = "fHdDownscaleMode",
         .type = ValueType::kInteger,
         .read = {cmd::tx::kGetDownscale, 0, ReadDownscale, 0},
         .write = {cmd::tx::kSetDownscale, "fHdDownscaleMode",
                   [](Dev d, Wanted w) {
                       return d.SetDownscale(cmd::tx::kFullHd,
                                             static_cast<int>(Integer(w, "fHdDownscaleMode")));
                   },
                   "Full HD downscale"},
         .list = FullHdDownscaleList,
         .accepts = "0, 1 or 2",
         .txControl = ids::IDC_TX_FHD_DOWNSCALE,
         .dissectorField = "kora.fHdDownscaleMode",
         .tx = true},
        {.key = "hdDownscaleMode",
         .type = ValueType::kInteger,
         .read = {cmd::tx::kGetDownscale, 0, ReadDownscale, 1},
         .write = {cmd::tx::kSetDownscale, "hdDownscaleMode",
                   [](Dev d, Wanted w) {
                       return d.SetDownscale(cmd::tx::kHd,
                                             static_cast<int>(Integer(w, "hdDownscaleMode")));
                   },
                   "HD downscale"},
         .list = HdDownscaleList,
         .accepts = "1 or 2",
         .txControl = ids::IDC_TX_HD_DOWNSCALE,
         .dissectorField = "kora.hdDownscaleMode",
         .tx = true},
        {.key = "txIp",
         .type = ValueType::kIpv4,
         .read = {cmd::rx::kGetSourceTxIp, 0, ReadOne<Ipv4, &Device::GetSourceTxIp>, 0},
         .rxControl = ids::IDC_RX_TX_DEVICE_IP,
         .listing = {9},
         .dissectorField = "kora.txIp",
         .rx = true},
        {.key = "screenMode",
         .type = ValueType::kInteger,
         .read = {cmd::rx::kGetScreenMode, 0, ReadOne<int, &Device::GetScreenMode>, 0},
         .write = {cmd::rx::kSetScreenMode, "screenMode",
                   [](Dev d, Wanted w) {
                       return d.SetScreenMode(static_cast<int>(Integer(w, "screenMode")));
                   },
                   "screen mode"},
         .list = ScreenModeList,
         .accepts = "0 or 1",
         .rxControl = ids::IDC_RX_SCREEN_MODE,
         .dissectorField = "kora.screenMode",
         .rx = true},
        {.key = "groupId",
         .type = ValueType::kInteger,
         .read = {cmd::kGetGroupId, 0, ReadOne<uint16_t, &Device::GetGroupId>, 0},
         .write = {cmd::kSetGroupId, "groupId",
                   [](Dev d, Wanted w) {
                       return d.SetGroupId(static_cast<uint16_t>(Integer(w, "groupId")));
                   },
                   "group ID"},
         .high = 65535,
         .accepts = "a number from 0 to 65535",
         .txControl = ids::IDC_TX_GROUP_ID,
         .rxControl = ids::IDC_RX_GROUP_ID,
         .listing = {5},
         .column = {5, "Group ID"},
         .dissectorField = "kora.groupId",
         .tx = true,
         .rx = true},
        {.key = "osdMode",
         .type = ValueType::kInteger,
         .read = {cmd::rx::kGetOsdMode, 0, ReadOne<int, &Device::GetOsdMode>, 0},
         .write = {cmd::rx::kSetOsdMode, "osdMode",
                   [](Dev d, Wanted w) {
                       return d.SetOsdMode(static_cast<int>(Integer(w, "osdMode")));
                   },
                   "OSD mode"},
         .list = OsdModeList,
         .accepts = "0, 1 or 2",
         .rxControl = ids::IDC_RX_OSD_MODE,
         .dissectorField = "kora.osdMode",
         .rx = true},
        {.key = "macAddress",
         .type = ValueType::kMac,
         .read = {cmd::kGetMacAddress, 0, ReadOne<MacAddress, &Device::GetMacAddress>, 0},
         .write = {cmd::kSetMacAddress, "macAddress", WriteMac, "MAC address"},
         .accepts = "12 hexadecimal digits",
         .txControl = ids::IDC_TX_MAC,
         .rxControl = ids::IDC_RX_MAC,
         .listing = {3},
         .column = {3, "MAC"},
         .dissectorField = "kora.macAddress",
         .tx = true,
         .rx = true},
        {.key = "txFirmwareVersion",
         .type = ValueType::kText,
         .read = {cmd::tx::kGetFirmwareVersions, 0, ReadTxVersions, 0},
         .txControl = ids::IDC_TX_FW_VERSION,
         .listing = {6},
         .column = {6, "Firmware", FirmwareCell},
         .dissectorField = "kora.txFirmwareVersion",
         .tx = true},
        {.key = "encoderFirmwareVersion",
         .type = ValueType::kText,
         .read = {cmd::tx::kGetFirmwareVersions, 0, ReadTxVersions, 1},
         .txControl = ids::IDC_TX_ENCODER_VERSION,
         .listing = {7},
         .dissectorField = "kora.encoderFirmwareVersion",
         .tx = true},
        {.key = "rxFirmwareVersion",
         .type = ValueType::kText,
         .read = {cmd::rx::kGetFirmwareVersion, 0,
                  ReadOne<DeviceText32, &Device::GetFirmwareVersion>, 0},
         .rxControl = ids::IDC_RX_FW_VERSION,
         .listing = {8},
         .dissectorField = "kora.rxFirmwareVersion",
         .rx = true},
    };
}

// The orders of both pages, as the settings they read and write.
SettingsTable::Orders TxOrders() {
    return {.read = {"deviceName", "dhcpMode", "ipAddress", "netmask", "gateway", "groupId",
                     "uartBaudrate", "fHdKBitrate", "hdKBitrate", "sdKBitrate", "outputPath",
                     "fHdDownscaleMode", "hdDownscaleMode", "macAddress", "txFirmwareVersion",
                     "encoderFirmwareVersion"},
            .update = {"dhcpMode", "outputPath", "uartBaudrate", "groupId", "fHdDownscaleMode",
                       "hdDownscaleMode", "fHdKBitrate", "hdKBitrate", "sdKBitrate", "ipAddress",
                       "netmask", "gateway", "macAddress", "deviceName"}};
}

SettingsTable::Orders RxOrders() {
    return {
        .read = {"dhcpMode", "ipAddress", "netmask", "gateway", "groupId", "uartBaudrate",
                 "screenMode", "macAddress", "deviceName", "txIp", "osdMode", "rxFirmwareVersion"},
        .update = {"dhcpMode", "screenMode", "uartBaudrate", "groupId", "ipAddress", "netmask",
                   "gateway", "macAddress", "deviceName", "osdMode"}};
}

// Decimal digits only (no sign, no blanks), at most 10 of them.
std::optional<int64_t> Decimal(std::string_view text) {
    // Ten digits are enough for the largest uint32_t, 4294967295, and even 9999999999 fits
    // int64_t, so the sum below cannot overflow.
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // "96" gives 9, then 9 * 10 + 6 = 96. Leading zeros are accepted, so "007" is 7.
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

SettingsTable::SettingsTable(std::vector<Setting> settings, Orders tx, Orders rx)
    : settings_(std::move(settings)),
      tx_(std::move(tx)),
      rx_(std::move(rx)),
      txResolved_(Resolve(tx_)),
      rxResolved_(Resolve(rx_)) {}

SettingsTable::SettingsTable(const SettingsTable& other)
    : SettingsTable(other.settings_, other.tx_, other.rx_) {}

SettingsTable::Resolved SettingsTable::Resolve(const Orders& orders) const {
    Resolved resolved;
    for (const auto& [keys, settings] :
         {std::pair(&orders.read, &resolved.read), std::pair(&orders.update, &resolved.update)}) {
        for (const std::string& key : *keys) {
            if (const Setting* setting = Find(key)) {
                settings->push_back(setting);
            }
        }
    }
    for (const Setting* setting : resolved.update) {
        std::vector<UpdateRow>& rows = resolved.rows;
        if (rows.empty() || std::strcmp(rows.back().name, setting->write.row) != 0) {
            rows.push_back({static_cast<int>(rows.size()) + 1, setting->write.row, {}});
        }
        rows.back().settings.push_back(setting);
    }
    return resolved;
}

const Setting* SettingsTable::Find(std::string_view key) const {
    for (const Setting& setting : settings_) {
        if (key == setting.key) {
            return &setting;
        }
    }
    return nullptr;
}

const std::vector<const Setting*>& SettingsTable::ReadOrder(SetupKind kind) const {
    return kind == SetupKind::kTx ? txResolved_.read : rxResolved_.read;
}

const std::vector<const Setting*>& SettingsTable::UpdateOrder(SetupKind kind) const {
    return kind == SetupKind::kTx ? txResolved_.update : rxResolved_.update;
}

const std::vector<UpdateRow>& SettingsTable::UpdateRows(SetupKind kind) const {
    return kind == SetupKind::kTx ? txResolved_.rows : rxResolved_.rows;
}

namespace {

// The settings whose `order` is not 0, by that order.
std::vector<const Setting*> Ordered(const std::vector<Setting>& settings,
                                    int (*order)(const Setting&)) {
    std::vector<const Setting*> ordered;
    for (const Setting& setting : settings) {
        if (order(setting) != 0) {
            ordered.push_back(&setting);
        }
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const Setting* a, const Setting* b) { return order(*a) < order(*b); });
    return ordered;
}

}  // namespace

std::vector<const Setting*> SettingsTable::Listed() const {
    return Ordered(settings_, [](const Setting& s) { return s.listing.order; });
}

std::vector<const Setting*> SettingsTable::Columns() const {
    return Ordered(settings_, [](const Setting& s) { return s.column.order; });
}

namespace {

std::atomic<const SettingsTable*> activeTable{nullptr};

}  // namespace

const SettingsTable& StandardSettings() {
    static const SettingsTable table(MakeSettings(), TxOrders(), RxOrders());
    return table;
}

const SettingsTable& ActiveSettings() {
    const SettingsTable* table = activeTable.load();
    return table != nullptr ? *table : StandardSettings();
}

ScopedSettingsTable::ScopedSettingsTable(const SettingsTable& table)
    : previous_(activeTable.exchange(&table)) {}

ScopedSettingsTable::~ScopedSettingsTable() {
    activeTable.store(previous_);
}

const std::vector<Setting>& Settings() {
    return ActiveSettings().settings();
}

std::vector<const Setting*> ListedSettings() {
    return ActiveSettings().Listed();
}

std::vector<const Setting*> ColumnSettings() {
    return ActiveSettings().Columns();
}

const Setting* FindSetting(std::string_view key) {
    return ActiveSettings().Find(key);
}

const std::vector<const Setting*>& ReadOrder(SetupKind kind) {
    return ActiveSettings().ReadOrder(kind);
}

const std::vector<const Setting*>& UpdateOrder(SetupKind kind) {
    return ActiveSettings().UpdateOrder(kind);
}

// Checks the type alone, not the list or the bounds: 70000 fits the type of groupId although
// ParseSettingValue refuses it.
bool FitsType(const Setting& setting, const SettingValue& value) {
    switch (setting.type) {
        case ValueType::kInteger:
            return std::holds_alternative<int64_t>(value);
        case ValueType::kText:
            // A text may be device bytes or a typed string; both are written through
            // DeviceTextBytes.
            return std::holds_alternative<DeviceText32>(value) ||
                   std::holds_alternative<std::string>(value);
        case ValueType::kIpv4:
            return std::holds_alternative<Ipv4>(value);
        case ValueType::kMac:
            return std::holds_alternative<MacAddress>(value);
    }
    return false;
}

// Nothing is returned both for text of the wrong form and for a number the setting does not take,
// so the caller cannot tell the two cases apart.
std::optional<SettingValue> ParseSettingValue(const Setting& setting, std::string_view text) {
    switch (setting.type) {
        case ValueType::kInteger: {
            const auto value = Decimal(text);
            if (!value) {
                return std::nullopt;
            }
            // A list, where the row has one, decides alone and the bounds are not looked at. For
            // uartBaudrate 9600 is taken and 9601 is not; for groupId, which has no list, 65535 is
            // taken and 65536 is not.
            const bool takes = setting.list != nullptr
                                   ? setting.list().Holds(*value)
                                   : *value >= setting.low && *value <= setting.high;
            return takes ? std::optional<SettingValue>(*value) : std::nullopt;
        }
        case ValueType::kText:
            // The text is kept at full length here; the cut at 32 bytes comes when DeviceTextBytes
            // encodes it for writing.
            return IsUtf8(text) ? std::optional<SettingValue>(std::string(text)) : std::nullopt;
        case ValueType::kIpv4:
            if (auto address = ParseIpv4(text)) {
                return *address;
            }
            return std::nullopt;
        case ValueType::kMac:
            if (auto mac = ParseMac(text)) {
                return *mac;
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// The alternative held by the value picks the format, not the row's type; the row only supplies
// the list of item texts.
std::string FormatSettingValue(const Setting& setting, const SettingValue& value) {
    if (const auto number = IntegerOf(value)) {
        std::string text = std::to_string(*number);
        // The item's text when it says more than the number (a baud rate's does not).
        if (setting.list != nullptr) {
            // A number that is not in the list, as a device may report, is still shown, just
            // without an item text.
            if (const auto index = setting.list().IndexFor(*number)) {
                const std::string& item = setting.list().Items()[*index].text;
                if (item != text) {
                    text += " (" + item + ")";
                }
            }
        }
        return text;
    }
    if (const auto address = Ipv4Of(value)) {
        return FormatIpv4(*address);
    }
    if (const auto mac = MacOf(value)) {
        return FormatMac(*mac);
    }
    // What is left is a text: device bytes are decoded, a typed string is returned as it is.
    return SettingText(value);
}

std::string ColumnCell(const Setting& setting, const ColumnDevice& device) {
    if (setting.column.cell != nullptr) {
        return setting.column.cell(device);
    }
    const auto it = device.settings.find(setting.key);
    return it != device.settings.end() ? FormatSettingValue(setting, it->second) : std::string();
}

}  // namespace kora
