#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/Ipv4.h"

namespace kora {

using DeviceText32 = std::array<uint8_t, 32>;  // name or version field, zero padded
using MacAddress = std::array<uint8_t, 6>;     // display order

// Address, netmask and gateway of a device (commands 3, 25, 41).
struct IpSetup {
    Ipv4 ipAddress{};
    Ipv4 netmask{};
    Ipv4 gateway{};

    bool operator==(const IpSetup&) const = default;
};

// The kind of a device: the one type for it everywhere (inventory, files, commands, the
// simulator). Its values are the kind byte of a scan reply and of DeviceInfo.
enum class DeviceKind : uint8_t { kRx = 0, kTx = 1 };
// The settings code's name for it.
using SetupKind = DeviceKind;

// The kind byte of a scan reply and of DeviceInfo, and the registry's list selector.
inline constexpr uint8_t kKindRx = static_cast<uint8_t>(DeviceKind::kRx);
inline constexpr uint8_t kKindTx = static_cast<uint8_t>(DeviceKind::kTx);

// kKindTx is a transmitter; every other kind byte a receiver.
constexpr DeviceKind SetupKindOf(uint8_t deviceKind) {
    return deviceKind == kKindTx ? DeviceKind::kTx : DeviceKind::kRx;
}

// "tx" or "rx": the kind as files, JSON and kora-ctl's options spell it.
constexpr const char* DeviceKindName(DeviceKind kind) {
    return kind == DeviceKind::kTx ? "tx" : "rx";
}

// The kind DeviceKindName spells `name`; nothing for any other text.
constexpr std::optional<DeviceKind> DeviceKindNamed(std::string_view name) {
    if (name == "tx") {
        return DeviceKind::kTx;
    }
    if (name == "rx") {
        return DeviceKind::kRx;
    }
    return std::nullopt;
}

}  // namespace kora
