#pragma once

// The setup logic's values as its tests look at them: one setting of a SettingValues map as
// its own type, nothing where it was not read (or is of another type).

#include <optional>
#include <string_view>

#include "config/SettingValue.h"

namespace kora::testing {

inline const SettingValue* Find(const SettingValues& values, std::string_view key) {
    const auto it = values.find(key);
    return it != values.end() ? &it->second : nullptr;
}

inline std::optional<int64_t> Integer(const SettingValues& values, std::string_view key) {
    const SettingValue* value = Find(values, key);
    return value != nullptr ? IntegerOf(*value) : std::nullopt;
}

inline std::optional<DeviceText32> DeviceTextOf(const SettingValues& values, std::string_view key) {
    const SettingValue* value = Find(values, key);
    const auto* text = value != nullptr ? std::get_if<DeviceText32>(value) : nullptr;
    return text != nullptr ? std::optional(*text) : std::nullopt;
}

inline std::optional<Ipv4> Address(const SettingValues& values, std::string_view key) {
    const SettingValue* value = Find(values, key);
    return value != nullptr ? Ipv4Of(*value) : std::nullopt;
}

inline std::optional<MacAddress> Mac(const SettingValues& values, std::string_view key) {
    const SettingValue* value = Find(values, key);
    return value != nullptr ? MacOf(*value) : std::nullopt;
}

// The three addresses that command 25 reads together; nothing unless all three were read.
inline std::optional<IpSetup> IpSetupOf(const SettingValues& values) {
    const auto address = Address(values, "ipAddress");
    const auto netmask = Address(values, "netmask");
    const auto gateway = Address(values, "gateway");
    if (!address || !netmask || !gateway) {
        return std::nullopt;
    }
    return IpSetup{*address, *netmask, *gateway};
}

// `setup` with the three addresses of `ip`.
inline void PutIpSetup(SettingValues& setup, const IpSetup& ip) {
    setup["ipAddress"] = ip.ipAddress;
    setup["netmask"] = ip.netmask;
    setup["gateway"] = ip.gateway;
}

}  // namespace kora::testing
