#pragma once

#include <array>
#include <cstdint>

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

// The kind byte of a scan reply and of DeviceInfo.
inline constexpr uint8_t kKindRx = 0;
inline constexpr uint8_t kKindTx = 1;

// The kind of device one setup sequence or command talks to.
enum class SetupKind : uint8_t { kTx, kRx };
// kKindTx is a transmitter; every other kind byte a receiver.
constexpr SetupKind SetupKindOf(uint8_t deviceKind) {
    return deviceKind == kKindTx ? SetupKind::kTx : SetupKind::kRx;
}

}  // namespace kora
