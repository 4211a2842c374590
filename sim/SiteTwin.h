#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/DeviceState.h"

// A twin of a site: the devices of a kora-site file (written by `kora-ctl backup`) as
// simulated devices, so that an apply or a rollout can be tried against the site offline.
namespace kora::sim {

// The largest site file read.
inline constexpr size_t kMaxTwinFileBytes = size_t{64} << 20;

// The devices of site-file text, in the file's order: each with its MAC address, kind,
// address, netmask, gateway, name, group ID, the other settings the file holds, its firmware
// versions and its scan fields. What a device's entry lacks (a setting saved as null, a file
// without scan fields) keeps the simulator's default for a device of its kind. Each device is
// numbered within its kind in the file's order, for what a factory reset restores. Nothing,
// with a sentence in `error`, for text that is not a kora-site file of version 1, a
// device without a MAC address, kind or address, a MAC address or address given twice, or a
// value of the wrong type or out of its range; unknown keys are refused too.
std::optional<std::vector<DeviceState>> TwinDevicesFromText(std::string_view text,
                                                            std::string* error);
// The same from the file at `path`.
std::optional<std::vector<DeviceState>> ReadTwinDevices(const std::string& path,
                                                        std::string* error);

// 12 hexadecimal digits, as site files write a MAC address.
std::optional<std::array<uint8_t, 6>> ParseTwinMac(std::string_view text);

}  // namespace kora::sim
