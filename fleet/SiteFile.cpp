/*
 * Converts inventory devices to site entries, and site entries to and from the JSON text of a site
 * file. When saving, AddToSite sorts devices into entries and conflicts, and SiteFileText renders
 * both. When loading, ReadSiteFile fetches the text, ParseSiteFile checks the outer object, and
 * ParseDevice checks each entry; the first fault ends the parse and no partial site is returned.
 * Single values pass through SettingJson and SettingFromJson. Error texts gain context on their
 * way out: the setting's key, then the device's number, then the path.
 */
#include "fleet/SiteFile.h"

#include <cctype>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/HexDigit.h"
#include "common/Ipv4.h"
#include "config/SettingKeys.h"
#include "config/SetupFormat.h"
#include "fleet/JsonInput.h"
#include "fleet/SettingJson.h"
#include "fleet/WholeFile.h"

namespace kora::fleet {

FileJson SettingJson(const Setting& setting, const SettingValue& value) {
    switch (setting.type) {
        case ValueType::kInteger:
            // A value that yields no integer is written as 0, not as null. The null for a setting
            // that was not read comes from DeviceObject, which does not call this function for it.
            return IntegerOf(value).value_or(0);
        case ValueType::kText:
            return SettingText(value);
        case ValueType::kIpv4:
        case ValueType::kMac:
            return FormatSettingValue(setting, value);
    }
    // Reached only when the type is none of the cases above; the result is a JSON null.
    return nullptr;
}

// A number is turned back into text so that values from a file and typed values meet the same
// ParseSettingValue. `error` is written without a null check, so it must point to a string.
std::optional<SettingValue> SettingFromJson(const Setting& setting, const FileJson& json,
                                            std::string* error) {
    std::string text;
    if (setting.type == ValueType::kInteger) {
        // This holds for signed and unsigned whole numbers, but not for 5.0 or 1e3, which the
        // library parses as floating point.
        if (!json.is_number_integer()) {
            *error = "is not a whole number";
            return std::nullopt;
        }
        // Negative and huge numbers fail the range check as text does.
        text = json.is_number_unsigned() ? std::to_string(json.get<uint64_t>())
                                         : std::to_string(json.get<int64_t>());
    } else if (json.is_string()) {
        text = json.get<std::string>();
    } else {
        *error = "is not a text";
        return std::nullopt;
    }
    auto value = ParseSettingValue(setting, text);
    if (!value) {
        *error = "'" + text + "' is not " +
                 (setting.accepts[0] != '\0' ? std::string(setting.accepts)
                                             : std::string("a value it can take"));
    }
    return value;
}

namespace {

using Json = nlohmann::ordered_json;

// "scan": {"infoWord1": 0..65535, "infoWord2": 0..65535, "infoBytes": "6 hex digits"}.
std::optional<ScanFields> ParseScan(const Json& object, std::string* error) {
    *error = ": \"scan\" is not {\"infoWord1\", \"infoWord2\", \"infoBytes\"}";
    // Keys are unique within an object, so exactly three entries, with each of the three names
    // required below, leave no room for an unknown key.
    if (!object.is_object() || object.size() != 3) {
        return std::nullopt;
    }
    ScanFields scan;
    for (const auto& [key, word] :
         {std::pair{"infoWord1", &scan.infoWord1}, std::pair{"infoWord2", &scan.infoWord2}}) {
        const auto it = object.find(key);
        // Negative numbers are not unsigned and stop here, before get<uint64_t>() could wrap them
        // into large ones.
        if (it == object.end() || !it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFF) {
            *error = std::string(": scan: ") + key + " is not a number from 0 to 65535";
            return std::nullopt;
        }
        *word = static_cast<uint16_t>(it->get<uint64_t>());
    }
    const auto bytes = object.find("infoBytes");
    const std::string text =
        bytes != object.end() && bytes->is_string() ? bytes->get<std::string>() : "";
    bool hex = text.size() == 2 * scan.infoBytes.size();
    for (size_t i = 0; hex && i < text.size(); ++i) {
        // isxdigit is undefined for negative values, which a plain char can hold for non-ASCII
        // text.
        const auto c = static_cast<unsigned char>(text[i]);
        hex = std::isxdigit(c) != 0;
        // Two digits share one byte, the high half first: "A7" leaves 0x0A in the low bits after
        // the first digit and 0xA7 after the second. The two shifts push out whatever the byte
        // held before.
        scan.infoBytes[i / 2] = static_cast<uint8_t>(scan.infoBytes[i / 2] << 4 | HexDigitValue(c));
    }
    if (!hex) {
        *error = ": scan: infoBytes is not 6 hexadecimal digits";
        return std::nullopt;
    }
    // `error` was filled at the start as the answer for a wrong shape, so success has to empty it.
    error->clear();
    return scan;
}

// The reverse of the digit loop in ParseScan: the high half of each byte comes first, so 0xA7
// becomes "A7".
std::string ScanBytesText(const ScanFields& scan) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : scan.infoBytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// `error` is worded to follow "device N" in ParseSiteFile: a text that begins with a colon is
// joined directly, any other after a space. Each failing path must set it, because the caller
// looks at its first character.
std::optional<SiteDevice> ParseDevice(const Json& object, std::string* error) {
    if (!object.is_object()) {
        *error = "is not a JSON object";
        return std::nullopt;
    }
    SiteDevice device;
    const auto mac = object.find(settings::kMacAddress);
    if (mac == object.end() || !mac->is_string() || !ParseMac(mac->get<std::string>())) {
        *error = "has no \"macAddress\" of 12 hexadecimal digits";
        return std::nullopt;
    }
    device.mac = *ParseMac(mac->get<std::string>());
    // The kind is settled before the loop over the keys, because each setting is checked against
    // it wherever "kind" stands in the object.
    const auto kind = object.find("kind");
    const auto named = kind != object.end() && kind->is_string()
                           ? DeviceKindNamed(kind->get<std::string>())
                           : std::nullopt;
    if (!named) {
        *error = "has no \"kind\" of \"tx\" or \"rx\"";
        return std::nullopt;
    }
    device.kind = *named;
    for (const auto& [key, json] : object.items()) {
        if (key == "kind" || key == settings::kMacAddress) {
            continue;  // the key and the kind, taken above
        }
        // Unlike a setting, "scan" may not be null: ParseScan takes only an object, and a device
        // without scan fields leaves the key out.
        if (key == "scan") {
            device.scan = ParseScan(json, error);
            if (!device.scan) {
                return std::nullopt;
            }
            continue;
        }
        const Setting* setting = FindSetting(key);
        if (setting == nullptr) {
            *error = ": unknown key '" + key + "'";
            return std::nullopt;
        }
        if (!setting->Has(device.kind)) {
            *error = ": '" + key + "' is not a setting of a " +
                     (device.kind == SetupKind::kTx ? "transmitter" : "receiver");
            return std::nullopt;
        }
        // The null is skipped only after the key has been checked, so an unknown key or one of the
        // other kind is refused even with a null value.
        if (json.is_null()) {
            continue;  // not read when the file was saved
        }
        std::string why;
        auto value = SettingFromJson(*setting, json, &why);
        if (!value) {
            *error = ": " + key + ": " + why;
            return std::nullopt;
        }
        device.settings[key] = std::move(*value);
    }
    return device;
}

}  // namespace

// Searches `devices` only, not the conflicts. The pointer goes into that vector, so adding or
// removing devices can leave it dangling.
const SiteDevice* SiteFile::Find(const MacAddress& mac) const {
    for (const auto& device : devices) {
        if (device.mac == mac) {
            return &device;
        }
    }
    return nullptr;
}

std::optional<SiteDevice> SiteDeviceOf(const InventoryDevice& device) {
    const auto mac = device.Mac();
    if (!mac) {
        return std::nullopt;
    }
    // Filled by position, so the order here must follow the order of the fields in SiteDevice.
    return SiteDevice{*mac, device.kind, device.settings, device.scan};
}

// Sharing is judged among `devices` of this call only; entries already in `site` are not compared,
// so adding in several calls can put one MAC address there twice.
std::vector<std::vector<size_t>> AddToSite(SiteFile& site,
                                           const std::vector<const InventoryDevice*>& devices) {
    // All MAC addresses are gathered first, since whether a device is alone is known only after
    // the last one. For addresses A, B, A, C, devices 1 and 3 become entries, 0 and 2 become
    // conflicts, and the result is {{0, 2}}.
    std::map<MacAddress, std::vector<size_t>> byMac;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (const auto mac = devices[i]->Mac()) {
            byMac[*mac].push_back(i);
        }
    }
    std::vector<std::vector<size_t>> shared;
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto entry = SiteDeviceOf(*devices[i]);
        if (!entry) {
            continue;
        }
        const std::vector<size_t>& same = byMac[entry->mac];
        if (same.size() == 1) {
            site.devices.push_back(*entry);
            continue;
        }
        site.conflicts.push_back({devices[i]->address, *entry});
        // The indexes were gathered in rising order, so the front one is the first device of its
        // group, and each group is reported once.
        if (same.front() == i) {
            shared.push_back(same);
        }
    }
    return shared;
}

namespace {

// The JSON type keeps keys in the order they are added, so the MAC address and the kind lead each
// entry. The loop skips the MAC address because it is already there.
Json DeviceObject(const SiteDevice& device) {
    Json object = Json::object();
    object[settings::kMacAddress] = FormatMac(device.mac);
    object["kind"] = DeviceKindName(device.kind);
    for (const Setting& setting : Settings()) {
        if (!setting.Has(device.kind) || std::string_view(setting.key) == settings::kMacAddress) {
            continue;
        }
        const auto it = device.settings.find(setting.key);
        object[setting.key] =
            it != device.settings.end() ? SettingJson(setting, it->second) : Json(nullptr);
    }
    if (device.scan) {
        object["scan"] = {{"infoWord1", device.scan->infoWord1},
                          {"infoWord2", device.scan->infoWord2},
                          {"infoBytes", ScanBytesText(*device.scan)}};
    }
    return object;
}

}  // namespace

std::string SiteFileText(const SiteFile& site) {
    Json devices = Json::array();
    for (const SiteDevice& device : site.devices) {
        devices.push_back(DeviceObject(device));
    }
    Json file = Json::object();
    file["format"] = kSiteFormat;
    file["version"] = kSiteVersion;
    file["saved"] = site.saved;
    file["devices"] = std::move(devices);
    if (!site.conflicts.empty()) {
        Json conflicts = Json::array();
        for (const SiteConflict& conflict : site.conflicts) {
            Json object = {{"address", FormatIpv4(conflict.address)}};
            // Merging after "address" was set keeps the address in front of the device's own keys.
            object.update(DeviceObject(conflict.device));
            conflicts.push_back(std::move(object));
        }
        file["conflicts"] = std::move(conflicts);
    }
    // By default dump throws on text that is not valid UTF-8. Here the bad bytes are replaced, so
    // one odd device name cannot stop a backup, though that name will not read back the same.
    return file.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<SiteFile> ParseSiteFile(std::string_view text, std::string* error) {
    // Runs before the parser, which accepts a repeated key without complaint, so the repetition
    // could no longer be seen afterwards.
    if (const std::string problem = JsonShapeProblem(text); !problem.empty()) {
        *error = "not a site file: " + problem;
        return std::nullopt;
    }
    // The last argument turns exceptions off; bad text gives a discarded value, tested next.
    const Json file = Json::parse(text.begin(), text.end(), nullptr, false);
    if (file.is_discarded()) {
        *error = "not a site file: the text is not valid JSON";
        return std::nullopt;
    }
    if (!file.is_object()) {
        *error = "not a site file: it is not a JSON object";
        return std::nullopt;
    }
    const auto format = file.find("format");
    if (format == file.end() || *format != kSiteFormat) {
        *error = std::string("not a site file: \"format\" is not \"") + kSiteFormat + "\"";
        return std::nullopt;
    }
    const auto version = file.find("version");
    // The type is tested first because get<int64_t>() throws on a value such as a text. A version
    // written as 1.0 is refused too.
    if (version == file.end() || !version->is_number_integer() ||
        version->get<int64_t>() != kSiteVersion) {
        *error = "unsupported site file version (this program reads version " +
                 std::to_string(kSiteVersion) + ")";
        return std::nullopt;
    }
    SiteFile site;
    if (const auto saved = file.find("saved"); saved != file.end() && saved->is_string()) {
        site.saved = saved->get<std::string>();
    } else {
        *error = "site file: \"saved\" is missing or not a text";
        return std::nullopt;
    }
    const auto devices = file.find("devices");
    if (devices == file.end() || !devices->is_array()) {
        *error = "site file: \"devices\" is missing or not an array";
        return std::nullopt;
    }
    // Devices that shared a MAC address when the file was saved: for the operator, never
    // applied.
    if (const auto conflicts = file.find("conflicts");
        conflicts != file.end() && !conflicts->is_array()) {
        *error = "site file: \"conflicts\" is not an array";
        return std::nullopt;
    }
    // The required keys were checked earlier, so a misspelled "devices" is reported as missing,
    // not as an unknown key.
    for (const auto& [key, value] : file.items()) {
        if (key != "format" && key != "version" && key != "saved" && key != "devices" &&
            key != "conflicts") {
            *error = "site file: unknown key '" + key + "'";
            return std::nullopt;
        }
    }
    std::set<MacAddress> macs;
    size_t number = 0;
    for (const Json& object : *devices) {
        ++number;
        std::string why;
        auto device = ParseDevice(object, &why);
        const std::string name = "site file: device " + std::to_string(number);
        if (!device) {
            *error = name + (why.front() == ':' ? "" : " ") + why;
            return std::nullopt;
        }
        // insert reports false when the MAC address is already in the set, so the message names
        // the later of the two devices, counted from 1.
        if (!macs.insert(device->mac).second) {
            *error = name + ": MAC address " + FormatMac(device->mac) + " is given twice";
            return std::nullopt;
        }
        site.devices.push_back(std::move(*device));
    }
    return site;
}

std::optional<SiteFile> ReadSiteFile(const std::string& path, std::string* error) {
    // A site of thousands of devices is a few MiB; anything far larger is not a site file.
    std::string text;
    if (!ReadWholeFile(path, text, error, kMaxSiteFileBytes)) {
        return std::nullopt;
    }
    // The parser's reason goes to a string of its own so that the path can be put in front; a
    // reason from ReadWholeFile is passed on as it stands.
    std::string why;
    auto site = ParseSiteFile(text, &why);
    if (!site) {
        *error = path + ": " + why;
    }
    return site;
}

bool WriteSiteFile(const std::string& path, const SiteFile& site, std::string* error) {
    return WriteWholeFile(path, SiteFileText(site), error);
}

}  // namespace kora::fleet
