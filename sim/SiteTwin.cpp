/*
 * Turns the JSON text of a kora-site file into DeviceStates, and refuses the whole file at the
 * first fault it meets. ReadTwinDevices loads the bytes and hands them to TwinDevicesFromText,
 * which checks the file's frame, starts each device from the factory defaults of its kind and lets
 * TakeEntry lay the saved settings over them. TakeEntry works from the kKeys table: Fits must
 * accept a value before the row's Apply runs, because the converters that Apply uses do not check
 * anything themselves. MAC and address uniqueness is checked last, once a device is complete.
 */
#include "sim/SiteTwin.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "common/DeviceText.h"
#include "common/HexDigit.h"
#include "common/Ipv4.h"

namespace kora::sim {

namespace {

using Json = nlohmann::json;

// Where a value of a device entry goes, and what it may be.
struct Slot {
    // `low` and `high` are both inclusive and matter for kNumber only.
    enum Type { kText, kAddress, kNumber } type;
    int64_t low = 0;
    int64_t high = 0;
};

// The DeviceState field a setting of the file sets, after its value was checked.
using Apply = void (*)(DeviceState&, const Json&);

// One row of the settings table. A new setting needs a slot that admits only what its `apply` can
// convert, and the flags of the kinds that have it; for a kind without its flag the key is refused
// as unknown.
struct Key {
    const char* name;
    Slot slot;
    Apply apply;
    bool tx;  // a setting of transmitters
    bool rx;  // a setting of receivers
};

// Goes through the device's own text encoding and back, so the twin holds what the field can hold
// and not the file's raw string. The text ends at the first NUL; without one, find gives npos and
// the whole field is kept.
std::string DeviceText(const Json& value) {
    const std::vector<uint8_t> bytes = EncodeDeviceText(value.get<std::string>(), kTextField);
    std::string text(bytes.begin(), bytes.end());
    return text.substr(0, text.find('\0'));
}

// Dereferences without a check: Fits must have parsed the same text before.
Ipv4 AddressOf(const Json& value) {
    return *ParseIpv4(value.get<std::string>());
}

// Narrows without a check, so a row's upper bound must fit T: 0xFFFF for uint16_t, 0xFFFFFFFF for
// uint32_t.
template <class T>
T NumberOf(const Json& value) {
    return static_cast<T>(value.get<int64_t>());
}

// The keys a site file's device holds (besides macAddress, kind and scan).
const Key kKeys[] = {
    {"deviceName",
     {Slot::kText},
     [](DeviceState& d, const Json& v) { d.SetName(DeviceText(v)); },
     true,
     true},
    {"dhcpMode",
     {Slot::kNumber, 0, 1},
     [](DeviceState& d, const Json& v) { d.dhcp = NumberOf<int>(v) != 0; },
     true,
     true},
    {"ipAddress",
     {Slot::kAddress},
     [](DeviceState& d, const Json& v) { d.configured.address = AddressOf(v); },
     true,
     true},
    {"netmask",
     {Slot::kAddress},
     [](DeviceState& d, const Json& v) { d.configured.netmask = AddressOf(v); },
     true,
     true},
    {"gateway",
     {Slot::kAddress},
     [](DeviceState& d, const Json& v) { d.configured.gateway = AddressOf(v); },
     true,
     true},
    {"uartBaudrate",
     {Slot::kNumber, 1, 0xFFFFFFFF},
     [](DeviceState& d, const Json& v) { d.baudRate = NumberOf<uint32_t>(v); },
     true,
     true},
    {"groupId",
     {Slot::kNumber, 0, 0xFFFF},
     [](DeviceState& d, const Json& v) { d.groupId = NumberOf<uint16_t>(v); },
     true,
     true},
    {"fHdKBitrate",
     {Slot::kNumber, 0, 0xFFFF},
     [](DeviceState& d, const Json& v) { d.bitrateKbps[0] = NumberOf<uint16_t>(v); },
     true,
     false},
    {"hdKBitrate",
     {Slot::kNumber, 0, 0xFFFF},
     [](DeviceState& d, const Json& v) { d.bitrateKbps[1] = NumberOf<uint16_t>(v); },
     true,
     false},
    {"sdKBitrate",
     {Slot::kNumber, 0, 0xFFFF},
     [](DeviceState& d, const Json& v) { d.bitrateKbps[2] = NumberOf<uint16_t>(v); },
     true,
     false},
    {"outputPath",
     {Slot::kNumber, 0, 3},
     [](DeviceState& d, const Json& v) { d.outputPath = NumberOf<uint8_t>(v); },
     true,
     false},
    {"fHdDownscaleMode",
     {Slot::kNumber, 0, 2},
     [](DeviceState& d, const Json& v) { d.fhdDownscale = NumberOf<uint8_t>(v); },
     true,
     false},
    {"hdDownscaleMode",
     {Slot::kNumber, 1, 2},
     [](DeviceState& d, const Json& v) { d.hdDownscale = NumberOf<uint8_t>(v); },
     true,
     false},
    {"txFirmwareVersion",
     {Slot::kText},
     [](DeviceState& d, const Json& v) { d.txFirmwareVersion = DeviceText(v); },
     true,
     false},
    {"encoderFirmwareVersion",
     {Slot::kText},
     [](DeviceState& d, const Json& v) { d.encoderFirmwareVersion = DeviceText(v); },
     true,
     false},
    {"screenMode",
     {Slot::kNumber, 0, 1},
     [](DeviceState& d, const Json& v) { d.screenMode = NumberOf<uint8_t>(v); },
     false,
     true},
    {"osdMode",
     {Slot::kNumber, 0, 2},
     [](DeviceState& d, const Json& v) { d.osdMode = NumberOf<uint8_t>(v); },
     false,
     true},
    {"rxFirmwareVersion",
     {Slot::kText},
     [](DeviceState& d, const Json& v) { d.firmwareVersion = DeviceText(v); },
     false,
     true},
    // The transmitter a receiver followed follows from the group IDs here too.
    {"txIp", {Slot::kAddress}, [](DeviceState&, const Json&) {}, false, true},
};

bool Fits(const Slot& slot, const Json& value) {
    switch (slot.type) {
        case Slot::kText:
            return value.is_string();
        case Slot::kAddress:
            return value.is_string() && ParseIpv4(value.get<std::string>());
        case Slot::kNumber:
            // Booleans and fractions, even 1.0, are not integers here and are refused. A number
            // too large for int64_t turns negative in the conversion and fails the lower bound,
            // which is 0 or more in every number row.
            return value.is_number_integer() && value.get<int64_t>() >= slot.low &&
                   value.get<int64_t>() <= slot.high;
    }
    return false;
}

std::optional<ScanInfo> ScanOf(const Json& scan) {
    // Exactly three members, and each of the three names is looked up below, so an extra or
    // misspelt key is refused as well.
    if (!scan.is_object() || scan.size() != 3) {
        return std::nullopt;
    }
    ScanInfo info;
    for (const auto& [key, word] :
         {std::pair{"infoWord1", &info.infoWord1}, std::pair{"infoWord2", &info.infoWord2}}) {
        const auto it = scan.find(key);
        // The parser stores a non-negative integer as unsigned, so this test also turns away
        // negative numbers.
        if (it == scan.end() || !it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFF) {
            return std::nullopt;
        }
        *word = static_cast<uint16_t>(it->get<uint64_t>());
    }
    const auto bytes = scan.find("infoBytes");
    if (bytes == scan.end() || !bytes->is_string() || bytes->get<std::string>().size() != 6) {
        return std::nullopt;
    }
    const std::string text = bytes->get<std::string>();
    for (size_t i = 0; i < text.size(); ++i) {
        // isxdigit is undefined for a negative char, which bytes above 0x7F can be; hence the
        // cast.
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isxdigit(c) == 0) {
            return std::nullopt;
        }
        // Two digits make a byte: "a1" gives 0x0A after the first and 0xA1 after the second. The
        // second shift pushes out whatever the byte held before.
        info.infoBytes[i / 2] = static_cast<uint8_t>(info.infoBytes[i / 2] << 4 | HexDigitValue(c));
    }
    return info;
}

// One device entry over the defaults of its kind; `error` says what is wrong.
bool TakeEntry(const Json& entry, DeviceState& device, std::string* error) {
    // Stops at the first fault and may leave `device` half filled; the caller then throws it away.
    for (const auto& [key, value] : entry.items()) {
        // TwinDevicesFromText has read these two already, as they are needed to create the device.
        if (key == "macAddress" || key == "kind") {
            continue;
        }
        if (key == "scan") {
            // Unlike the settings below, `scan` may not be null: ScanOf takes only an object. An
            // entry without the key keeps the default.
            device.scanInfo = ScanOf(value);
            if (!device.scanInfo) {
                *error = "\"scan\" is not {infoWord1, infoWord2, infoBytes (6 hex digits)}";
                return false;
            }
            continue;
        }
        const Key* found = nullptr;
        // Runs to the end without a break; the names in the table differ, so at most one row
        // matches.
        for (const Key& k : kKeys) {
            found = key == k.name ? &k : found;
        }
        // Comes before the null test, so a key foreign to this kind is refused even when its value
        // is null: "osdMode" passes for a receiver and fails for a transmitter.
        if (found == nullptr || !(device.IsTx() ? found->tx : found->rx)) {
            *error = "unknown key '" + key + "' for a " + DeviceKindName(device.kind);
            return false;
        }
        if (value.is_null()) {
            continue;  // not read when the file was saved
        }
        if (!Fits(found->slot, value)) {
            *error = "'" + key + "' is out of range or of the wrong type";
            return false;
        }
        found->apply(device, value);
    }
    return true;
}

}  // namespace

// Takes digits only, so a MAC address written with colons (17 characters) is refused.
std::optional<std::array<uint8_t, 6>> ParseTwinMac(std::string_view text) {
    std::array<uint8_t, 6> mac{};
    if (text.size() != 12) {
        return std::nullopt;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isxdigit(c) == 0) {
            return std::nullopt;
        }
        // Digits 0 and 1 fill mac[0], digits 10 and 11 fill mac[5]; the high digit comes first.
        mac[i / 2] = static_cast<uint8_t>(mac[i / 2] << 4 | HexDigitValue(c));
    }
    return mac;
}

std::optional<std::vector<DeviceState>> TwinDevicesFromText(std::string_view text,
                                                            std::string* error) {
    // Writes through `error` unconditionally, so callers must pass a string.
    const auto fail = [&](const std::string& why) {
        *error = why;
        return std::nullopt;
    };
    // With exceptions switched off, bad JSON comes back as a discarded value, which has to be
    // ruled out before any member is read.
    const Json file = Json::parse(text.begin(), text.end(), nullptr, false);
    if (file.is_discarded() || !file.is_object()) {
        return fail("not a site file: not a JSON object");
    }
    // A missing key yields null, which equals no string, so absent, mistyped and wrong formats all
    // end here.
    if (file.value("format", Json()) != "kora-site") {
        return fail("not a site file: \"format\" is not \"kora-site\"");
    }
    const Json version = file.value("version", Json());
    // The integer test is needed because the library compares numbers across types: 1.0 would
    // equal 1.
    if (!version.is_number_integer() || version != 1) {
        return fail("unsupported site file version (version 1 is read)");
    }
    const auto entries = file.find("devices");
    if (entries == file.end() || !entries->is_array() || entries->empty()) {
        return fail("site file: \"devices\" is missing, empty or not an array");
    }
    // Numbered within each kind; a receiver's factory group pairs it round the transmitters.
    int txCount = 0;
    // A pass of its own, since receivers may be listed before transmitters and FactoryDevice needs
    // the final count for each. Malformed entries count as nothing here and are refused in the
    // main loop.
    for (const Json& entry : *entries) {
        txCount += entry.is_object() && entry.value("kind", Json()) == "tx" ? 1 : 0;
    }
    std::vector<DeviceState> devices;
    std::set<std::array<uint8_t, 6>> macs;
    std::set<Ipv4> addresses;
    // Last number given out per kind, indexed by the DeviceKind value: entries tx, rx, tx are
    // numbered 1, 1, 2.
    int numbers[2] = {0, 0};
    for (const Json& entry : *entries) {
        // Every earlier entry was either added or ended the function, so the size plus one is this
        // entry's place in the file, counted from 1.
        const std::string name = "site file: device " + std::to_string(devices.size() + 1);
        if (!entry.is_object()) {
            return fail(name + " is not a JSON object");
        }
        const Json kind = entry.value("kind", Json());
        // The type is tested first because get throws on a value that is not a string.
        const auto named =
            kind.is_string() ? DeviceKindNamed(kind.get<std::string>()) : std::nullopt;
        if (!named) {
            return fail(name + " has no \"kind\" of \"tx\" or \"rx\"");
        }
        const Json macText = entry.value("macAddress", Json());
        const auto mac =
            macText.is_string() ? ParseTwinMac(macText.get<std::string>()) : std::nullopt;
        if (!mac) {
            return fail(name + " has no \"macAddress\" of 12 hexadecimal digits");
        }
        const DeviceKind deviceKind = *named;
        const int number = ++numbers[static_cast<int>(deviceKind)];
        DeviceState device = FactoryDevice(deviceKind, number, Ipv4{}, txCount);
        device.configured.address = Ipv4{};
        std::string why;
        if (!TakeEntry(entry, device, &why)) {
            return fail(name + ": " + why);
        }
        if (device.configured.address == Ipv4{}) {
            return fail(name + " has no \"ipAddress\": a twin answers on the address saved");
        }
        // A gateway the file does not hold: the simulator's rule for the saved address.
        if (entry.value("gateway", Json()).is_null()) {
            const Ipv4& a = device.configured.address;
            device.configured.gateway = {a[0], a[1], a[2],
                                         static_cast<uint8_t>(a[3] == 1 ? 254 : 1)};
        }
        device.mac = *mac;
        // Copied only after the gateway is filled in, so the twin starts out running on its
        // complete saved network settings, with no reboot needed.
        device.running = device.configured;
        device.twin = true;
        // Compares the parsed bytes, so the same MAC address in upper and lower case counts as
        // given twice.
        if (!macs.insert(device.mac).second) {
            return fail(name + ": MAC address " + macText.get<std::string>() + " is given twice");
        }
        // Requests find their device by address, so two devices on one address could not be told
        // apart.
        if (!addresses.insert(device.address()).second) {
            return fail(name + ": address " + FormatIpv4(device.address()) + " is given twice");
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

std::optional<std::vector<DeviceState>> ReadTwinDevices(const std::string& path,
                                                        std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read";
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    // The last chunk is usually short: read then reports failure but gcount still holds its size.
    // A file of 100000 bytes comes as 65536, then 34464, then 0, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        // Checked after each chunk, so an oversized file is given up at most one buffer past the
        // limit instead of being loaded whole. A file of exactly the limit is accepted.
        if (text.size() > kMaxTwinFileBytes) {
            *error = path + ": larger than a site file can be";
            return std::nullopt;
        }
    }
    auto devices = TwinDevicesFromText(text, error);
    if (!devices) {
        *error = path + ": " + *error;
    }
    return devices;
}

}  // namespace kora::sim
