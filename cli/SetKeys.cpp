#include "cli/SetKeys.h"

#include <set>
#include <string_view>

#include "config/SetupFormat.h"
#include "config/SetupMappings.h"
#include "discovery/DeviceRegistry.h"

namespace kora::ctl {

namespace {

enum class Kinds { kBoth, kTx, kRx };

// Decimal digits only (no sign, no blanks), at most 10 of them.
std::optional<int64_t> Decimal(std::string_view text) {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

bool IsUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t more = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + more >= text.size()) {
            return false;
        }
        for (size_t k = 1; k <= more; ++k) {
            const auto n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (n & 0x3F);
        }
        const bool overlong = (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000);
        if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += more + 1;
    }
    return true;
}

// True when the value was taken.
using Parser = bool (*)(std::string_view, SetRequest&);

struct KeySpec {
    const char* key;
    Kinds kinds;
    const char* values;  // for messages and help
    Parser parse;
};

// A number from `low` to `high`.
template <class T>
bool Ranged(std::string_view text, std::optional<T>& field, int64_t low, int64_t high) {
    auto value = Decimal(text);
    if (!value || *value < low || *value > high) {
        return false;
    }
    field = static_cast<T>(*value);
    return true;
}

bool Address(std::string_view text, std::optional<Ipv4>& field) {
    field = ParseIpv4(text);
    return field.has_value();
}

const KeySpec kKeys[] = {
    {"dhcpMode", Kinds::kBoth, "0 or 1",
     [](std::string_view t, SetRequest& r) { return Ranged(t, r.dhcpMode, 0, 1); }},
    {"ipAddress", Kinds::kBoth, "a dotted IPv4 address",
     [](std::string_view t, SetRequest& r) { return Address(t, r.ipAddress); }},
    {"netmask", Kinds::kBoth, "a dotted IPv4 address",
     [](std::string_view t, SetRequest& r) { return Address(t, r.netmask); }},
    {"gateway", Kinds::kBoth, "a dotted IPv4 address",
     [](std::string_view t, SetRequest& r) { return Address(t, r.gateway); }},
    {"uartBaudrate", Kinds::kBoth, "one of 115200, 57600, 38400, 28800, 19200, 9600, 4800, 2400",
     [](std::string_view t, SetRequest& r) {
         auto value = Decimal(t);
         if (!value || !BaudRateList().Holds(*value)) {
             return false;
         }
         r.uartBaudrate = static_cast<uint32_t>(*value);
         return true;
     }},
    {"groupId", Kinds::kBoth, "a number from 0 to 65535",
     [](std::string_view t, SetRequest& r) { return Ranged(t, r.groupId, 0, 65535); }},
    {"macAddress", Kinds::kBoth, "12 hexadecimal digits",
     [](std::string_view t, SetRequest& r) {
         r.macAddress = ParseMac(t);
         return r.macAddress.has_value();
     }},
    {"deviceName", Kinds::kBoth, "UTF-8 text (cut at 32 bytes)",
     [](std::string_view t, SetRequest& r) {
         if (!IsUtf8(t)) {
             return false;
         }
         r.deviceName = std::string(t);
         return true;
     }},
    {"fHdKBitrate", Kinds::kTx, "a number from 0 to 65535 (kbps)",
     [](std::string_view t, SetRequest& r) { return Ranged(t, r.fHdKBitrate, 0, 65535); }},
    {"hdKBitrate", Kinds::kTx, "a number from 0 to 65535 (kbps)",
     [](std::string_view t, SetRequest& r) { return Ranged(t, r.hdKBitrate, 0, 65535); }},
    {"sdKBitrate", Kinds::kTx, "a number from 0 to 65535 (kbps)",
     [](std::string_view t, SetRequest& r) { return Ranged(t, r.sdKBitrate, 0, 65535); }},
    {"outputPath", Kinds::kTx, "0, 1, 2 or 3",
     [](std::string_view t, SetRequest& r) { return Ranged(t, r.outputPath, 0, 3); }},
    {"fHdDownscaleMode", Kinds::kTx, "0, 1 or 2",
     [](std::string_view t, SetRequest& r) { return Ranged(t, r.fHdDownscaleMode, 0, 2); }},
    {"hdDownscaleMode", Kinds::kTx, "1 or 2",
     [](std::string_view t, SetRequest& r) { return Ranged(t, r.hdDownscaleMode, 1, 2); }},
    {"screenMode", Kinds::kRx, "0 or 1",
     [](std::string_view t, SetRequest& r) { return Ranged(t, r.screenMode, 0, 1); }},
    {"osdMode", Kinds::kRx, "0, 1 or 2",
     [](std::string_view t, SetRequest& r) { return Ranged(t, r.osdMode, 0, 2); }},
};

const KeySpec* FindKey(std::string_view key) {
    for (const auto& keyEntry : kKeys) {
        if (key == keyEntry.key) {
            return &keyEntry;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<SetRequest> ParseSetRequest(const std::vector<std::string>& assignments,
                                          std::string* error) {
    SetRequest request;
    std::set<std::string> seen;
    for (const auto& assignment : assignments) {
        const size_t eq = assignment.find('=');
        if (eq == std::string::npos) {
            *error = "'" + assignment + "' is not KEY=VALUE";
            return std::nullopt;
        }
        const std::string key = assignment.substr(0, eq);
        const std::string_view value = std::string_view(assignment).substr(eq + 1);
        const KeySpec* keyEntry = FindKey(key);
        if (keyEntry == nullptr) {
            *error = "unknown key '" + key + "' (see kora-ctl set --help)";
            return std::nullopt;
        }
        if (!seen.insert(key).second) {
            *error = "key " + key + " given twice";
            return std::nullopt;
        }
        if (!keyEntry->parse(value, request)) {
            *error = key + ": '" + std::string(value) + "' is not " + keyEntry->values;
            return std::nullopt;
        }
        request.keys.push_back(key);
    }
    if (request.keys.empty()) {
        *error = "no KEY=VALUE given";
        return std::nullopt;
    }
    return request;
}

std::optional<std::string> KindProblem(const SetRequest& request, uint8_t kind) {
    for (const auto& key : request.keys) {
        const KeySpec* keyEntry = FindKey(key);
        if (keyEntry->kinds == Kinds::kTx && kind != kKindTx) {
            return key + " is a transmitter setting; this device is a receiver";
        }
        if (keyEntry->kinds == Kinds::kRx && kind != kKindRx) {
            return key + " is a receiver setting; this device is a transmitter";
        }
    }
    return std::nullopt;
}

std::optional<IpSetup> NewIpSetup(const SetRequest& r, const std::optional<IpSetup>& read,
                                  std::string* error) {
    if (!r.ChangesIpSetup()) {
        return std::nullopt;
    }
    if (!read && !(r.ipAddress && r.netmask && r.gateway)) {
        *error =
            "the device's address settings could not be read, so ipAddress, netmask and "
            "gateway must be given together";
        return std::nullopt;
    }
    IpSetup setup = read ? *read : IpSetup{};
    if (r.ipAddress) {
        setup.ipAddress = *r.ipAddress;
    }
    if (r.netmask) {
        setup.netmask = *r.netmask;
    }
    if (r.gateway) {
        setup.gateway = *r.gateway;
    }
    return setup;
}

TxUpdateValues TxValues(const SetRequest& r, const std::optional<IpSetup>& ipSetup) {
    TxUpdateValues v;
    v.dhcpMode = r.dhcpMode;
    v.outputPath = r.outputPath;
    v.uartBaudrate = r.uartBaudrate;
    v.groupId = r.groupId;
    v.fHdDownscaleMode = r.fHdDownscaleMode;
    v.hdDownscaleMode = r.hdDownscaleMode;
    v.fHdKBitrate = r.fHdKBitrate;
    v.hdKBitrate = r.hdKBitrate;
    v.sdKBitrate = r.sdKBitrate;
    v.ipSetup = ipSetup;
    v.macAddress = r.macAddress;
    v.deviceName = r.deviceName;
    return v;
}

RxUpdateValues RxValues(const SetRequest& r, const std::optional<IpSetup>& ipSetup) {
    RxUpdateValues v;
    v.dhcpMode = r.dhcpMode;
    v.screenMode = r.screenMode;
    v.uartBaudrate = r.uartBaudrate;
    v.groupId = r.groupId;
    v.ipSetup = ipSetup;
    v.macAddress = r.macAddress;
    v.deviceName = r.deviceName;
    v.osdMode = r.osdMode;
    return v;
}

std::string SetKeysHelp() {
    std::string help = "Keys (kinds: value):\n";
    for (const auto& keyEntry : kKeys) {
        const char* kinds = keyEntry.kinds == Kinds::kBoth ? "tx, rx"
                            : keyEntry.kinds == Kinds::kTx ? "tx"
                                                           : "rx";
        std::string key = keyEntry.key;
        help += "  " + key + std::string(18 - key.size(), ' ') + kinds +
                std::string(8 - std::string(kinds).size(), ' ') + keyEntry.values + "\n";
    }
    return help;
}

}  // namespace kora::ctl
