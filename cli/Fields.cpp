/*
 * Turns settings, status rounds and scan results into values that carry a key, a JSON value and a
 * display text, and renders such lists as a JSON object, an aligned table or one line. A null JSON
 * value marks a setting that was not read; the key stays in the list, so the output has the same
 * shape either way. The builders fix the order of the fields and the renderers keep it, as the
 * JSON type is an ordered one.
 */
#include "cli/Fields.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "cli/Ctl.h"
#include "common/DeviceText.h"
#include "config/SettingKeys.h"
#include "config/SetupFormat.h"
#include "config/SetupMappings.h"

namespace kora::ctl {

namespace {

Field NotRead(const std::string& key) {
    return {key, nullptr, kNotReadText};
}

Field Address(const std::string& key, const Ipv4& value) {
    std::string text = FormatIpv4(value);
    return {key, text, text};
}

// A value as JSON: numbers as numbers, everything else as its text.
Json JsonValue(const Setting& setting, const SettingValue& value) {
    // Tried before the type is looked at, so a setting whose table text is a formatted form of a
    // number is still a plain number in JSON.
    if (const auto number = IntegerOf(value)) {
        return *number;
    }
    // The text goes out unaltered here; only the table text in SettingFields passes through
    // Printable, as JSON escapes control characters itself.
    if (setting.type == ValueType::kText) {
        return SettingText(value);
    }
    return FormatSettingValue(setting, value);
}

}  // namespace

std::vector<Field> SettingFields(SetupKind kind, const SettingValues& values) {
    std::vector<Field> fields;
    for (const Setting& setting : Settings()) {
        if (!setting.Has(kind)) {
            continue;
        }
        const auto it = values.find(setting.key);
        if (it == values.end()) {
            fields.push_back(NotRead(setting.key));
            continue;
        }
        const std::string text = setting.type == ValueType::kText
                                     ? Printable(SettingText(it->second))
                                     : FormatSettingValue(setting, it->second);
        fields.push_back({setting.key, JsonValue(setting, it->second), text});
    }
    return fields;
}

std::vector<Field> StatusFields(const DeviceStatus& s, bool receiver) {
    std::vector<Field> f;
    if (!s.read) {
        // The same keys in the same order as for a round that was read, so both cases line up.
        f = {NotRead("lanStatus"), NotRead("videoLockMode"), NotRead("videoHdcpMode")};
        if (receiver) {
            f.push_back(NotRead(settings::kTxIp));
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
        f.push_back(Address(settings::kTxIp, s.txIp));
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
    // An indent of -1 keeps it on one line. The library's default handler would throw on invalid
    // UTF-8 instead.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string FieldTable(const std::vector<Field>& fields) {
    size_t width = 0;
    for (const auto& f : fields) {
        width = std::max(width, f.key.size());
    }
    std::string out;
    for (const auto& f : fields) {
        // The width is the longest key, so the subtraction cannot wrap. With videoLockMode (13) as
        // the longest, lanStatus (9) gets 13 + 2 - 9 = 6 spaces.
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
    // Two hex digits for each of three bytes and the closing zero: 1, 171, 255 give "01ABFF".
    char bytes[7];
    std::snprintf(bytes, sizeof bytes, "%02X%02X%02X", d.infoBytes[0], d.infoBytes[1],
                  d.infoBytes[2]);
    Json object = Json::object();
    object["kind"] = DeviceKindName(SetupKindOf(d.deviceKind));
    object["deviceName"] = DecodeDeviceText(d.deviceName.data(), d.deviceName.size());
    object["deviceIp"] = FormatIpv4(d.deviceIp);
    object["infoWord1"] = d.infoWord1;
    object["infoWord2"] = d.infoWord2;
    object["infoBytes"] = bytes;
    return object;
}

}  // namespace kora::ctl
