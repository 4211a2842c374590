#include "cli/Fields.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "cli/Ctl.h"
#include "common/DeviceText.h"
#include "config/SetupFormat.h"
#include "config/SetupMappings.h"

namespace kora::ctl {

namespace {

std::string Text32(const DeviceText32& bytes) {
    return DecodeDeviceText(bytes.data(), 32);
}

Field NotRead(const std::string& key) {
    return {key, nullptr, kNotReadText};
}

template <class T>
Field Number(const std::string& key, const std::optional<T>& value) {
    if (!value) {
        return NotRead(key);
    }
    return {key, *value, std::to_string(*value)};
}

// A number with the text of its list item beside it, as the pages would show it.
template <class T>
Field Listed(const std::string& key, const std::optional<T>& value, const ValueList& list) {
    Field f = Number(key, value);
    if (value) {
        if (auto index = list.IndexFor(*value)) {
            f.text += " (" + list.Items()[*index].text + ")";
        }
    }
    return f;
}

Field Dhcp(const std::optional<int>& value) {
    Field f = Number("dhcpMode", value);
    if (value) {
        f.text += DhcpChecked(*value) ? " (On)" : " (Off)";
    }
    return f;
}

Field Name(const std::string& key, const std::optional<DeviceText32>& value) {
    if (!value) {
        return NotRead(key);
    }
    std::string text = Text32(*value);
    return {key, text, Printable(text)};
}

Field Address(const std::string& key, const std::optional<Ipv4>& value) {
    if (!value) {
        return NotRead(key);
    }
    std::string text = FormatIpv4(*value);
    return {key, text, text};
}

void AddIpSetup(std::vector<Field>& f, const std::optional<IpSetup>& ip) {
    f.push_back(Address("ipAddress", ip ? std::optional(ip->ipAddress) : std::nullopt));
    f.push_back(Address("netmask", ip ? std::optional(ip->netmask) : std::nullopt));
    f.push_back(Address("gateway", ip ? std::optional(ip->gateway) : std::nullopt));
}

Field Mac(const std::optional<MacAddress>& value) {
    if (!value) {
        return NotRead("macAddress");
    }
    std::string text = FormatMac(*value);
    return {"macAddress", text, text};
}

}  // namespace

std::vector<Field> TxSetupFields(const TxDeviceSetup& s) {
    std::vector<Field> f;
    f.push_back(Name("deviceName", s.deviceName));
    f.push_back(Dhcp(s.dhcpMode));
    AddIpSetup(f, s.ipSetup);
    f.push_back(Number("uartBaudrate", s.uartBaudrate));
    f.push_back(Number("fHdKBitrate", s.fHdKBitrate));
    f.push_back(Number("hdKBitrate", s.hdKBitrate));
    f.push_back(Number("sdKBitrate", s.sdKBitrate));
    f.push_back(Listed("outputPath", s.outputPath, OutputPathList()));
    f.push_back(Listed("fHdDownscaleMode", s.fHdDownscaleMode, FullHdDownscaleList()));
    f.push_back(Listed("hdDownscaleMode", s.hdDownscaleMode, HdDownscaleList()));
    f.push_back(Number("groupId", s.groupId));
    f.push_back(Mac(s.macAddress));
    f.push_back(Name("txFirmwareVersion", s.txFirmwareVersion));
    f.push_back(Name("encoderFirmwareVersion", s.encoderFirmwareVersion));
    return f;
}

std::vector<Field> RxSetupFields(const RxDeviceSetup& s) {
    std::vector<Field> f;
    f.push_back(Name("deviceName", s.deviceName));
    f.push_back(Dhcp(s.dhcpMode));
    AddIpSetup(f, s.ipSetup);
    f.push_back(Number("uartBaudrate", s.uartBaudrate));
    f.push_back(Address("txIp", s.txIp));
    f.push_back(Listed("screenMode", s.screenMode, ScreenModeList()));
    f.push_back(Number("groupId", s.groupId));
    f.push_back(Listed("osdMode", s.osdMode, OsdModeList()));
    f.push_back(Mac(s.macAddress));
    f.push_back(Name("rxFirmwareVersion", s.rxFirmwareVersion));
    return f;
}

std::vector<Field> StatusFields(const DeviceStatus& s, bool receiver) {
    std::vector<Field> f;
    if (!s.read) {
        f = {NotRead("lanStatus"), NotRead("videoLockMode"), NotRead("videoHdcpMode")};
        if (receiver) {
            f.push_back(NotRead("txIp"));
        }
        return f;
    }
    f.push_back({"lanStatus", s.lanStatus,
                 std::to_string(s.lanStatus) + " (" + LanStatusText(s.lanStatus) + ")"});
    f.push_back({"videoLockMode", s.videoLockMode,
                 std::to_string(s.videoLockMode) + " (" + VideoLockText(s.videoLockMode) + ")"});
    f.push_back({"videoHdcpMode", s.videoHdcpMode,
                 std::to_string(s.videoHdcpMode) + " (" + HdcpText(s.videoHdcpMode) + ")"});
    if (receiver) {
        f.push_back(Address("txIp", s.txIp));
    }
    return f;
}

std::vector<std::string> MissingKeys(const std::vector<Field>& fields) {
    std::vector<std::string> keys;
    for (const auto& f : fields) {
        if (f.value.is_null()) {
            keys.push_back(f.key);
        }
    }
    return keys;
}

Json FieldsObject(const std::vector<Field>& fields) {
    Json object = Json::object();
    for (const auto& f : fields) {
        object[f.key] = f.value;
    }
    return object;
}

std::string JsonLine(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string FieldTable(const std::vector<Field>& fields) {
    size_t width = 0;
    for (const auto& f : fields) {
        width = std::max(width, f.key.size());
    }
    std::string out;
    for (const auto& f : fields) {
        out += f.key + std::string(width + 2 - f.key.size(), ' ') + f.text + "\n";
    }
    return out;
}

std::string FieldLine(const std::vector<Field>& fields) {
    std::string out;
    for (const auto& f : fields) {
        if (!out.empty()) {
            out += "  ";
        }
        out += f.key + "=" + f.text;
    }
    return out;
}

Json DeviceObject(const DeviceInfo& d) {
    char bytes[7];
    std::snprintf(bytes, sizeof bytes, "%02X%02X%02X", d.infoBytes[0], d.infoBytes[1],
                  d.infoBytes[2]);
    Json object = Json::object();
    object["kind"] = d.deviceKind == kKindTx ? "tx" : "rx";
    object["deviceName"] = DecodeDeviceText(d.deviceName.data(), d.deviceName.size());
    object["deviceIp"] = FormatIpv4(d.deviceIp);
    object["infoWord1"] = d.infoWord1;
    object["infoWord2"] = d.infoWord2;
    object["infoBytes"] = bytes;
    return object;
}

}  // namespace kora::ctl
